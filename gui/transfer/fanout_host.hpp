#pragma once
// The fan-out role of the session driver: one room code that several receivers share, each with a
// sender of its own. While the lobby runs the status is "hosting" (state 2) with a row per receiver
// in join order, each with the counts and rate the job sampled (fanout_rows.hpp), and the host's
// delivered bytes that the status bar's meter reads; when the lobby ends the
// rows go, the state is 1 with the reason, and a new lobby follows after the host's back-off. A
// refusal the hub will not take back ends it in state 4.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/jobs/fanout_job.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/state/session_status.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

using FanoutSeams = FanoutHostingSeams;

std::shared_ptr<jobs::JobHandle> run_fanout_host(SessionRequest request, const boost::asio::any_io_executor& executor,
                                                 FanoutSeams seams = {});

}  // namespace quarn::gui
