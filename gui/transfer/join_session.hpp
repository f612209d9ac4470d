#pragma once
// The joining role of the session driver: the session receive job of agent/jobs for one room code
// into the destination folder, with the window's file requests and pauses fed in and the
// connection, the catalog and each saved file written into the session status under the request's
// epoch. It ends in state 3 (text kept) or 4 (the failure's text); a cancel writes nothing.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/jobs/receive_job.hpp"
#include "agent/jobs/session_receive.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

// 1 s first delay doubling to 20 s, no time budget, 12 attempts in the whole session.
ReconnectPolicy join_reconnect_policy();

struct JoinSeams {
  ReceiveJobSeams job;          // empty members: the product's
  SessionReceiveSeams session;
};

std::shared_ptr<jobs::JobHandle> run_join_session(SessionRequest request, const boost::asio::any_io_executor& executor,
                                                  JoinSeams seams = {});

}  // namespace quarn::gui
