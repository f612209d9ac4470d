#pragma once
// The transfer session driver: one session at a time inside the program, run as a job on the
// runtime. It writes the session status from the job's events under the session's epoch and asks
// for a frame after each write; the window keeps the job's handle to cancel it or answer its code.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "agent/jobs/host_job.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

// Starts the role the request names: the one-receiver host here, the fan-out host and the join
// role through their own starts. Never waits.
std::shared_ptr<jobs::JobHandle> run_send_session(SessionRequest request, const boost::asio::any_io_executor& executor,
                                                  HostJobSeams seams = {});

}  // namespace quarn::gui
