#pragma once
// Pause and resume of a receive that its front end steers while it runs (the daemon's page, the
// desktop window), over the session's command queues. A pause stops the file under way: what
// arrived stays with its journal, and the session goes on with the next file already selected. A
// resume names the files to take next; naming the paused one again goes on where it stopped. A
// pause while no file moves is dropped when the next file starts.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/jobs/session_receive.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/error.hpp"

namespace quarn {

inline constexpr std::string_view STEERING_QUEUE_FULL = "too many pending requests for this transfer";

class ReceiveSteering {
 public:
  explicit ReceiveSteering(SessionCommands commands) : commands_(std::move(commands)) {}

  // Never waits. Conflict (HTTP 429) when SESSION_SELECTIONS wait already; Closed when the
  // session takes no more.
  Result<void> select(Selection files);
  // Closed when the session takes no more.
  Result<void> pause();
  // A receive resumes with the files it names; without any it is Invalid.
  Result<void> resume(std::optional<Selection> files);

 private:
  SessionCommands commands_;
};

// A session receive (receive_with_reconnect) as a job: its handle pauses and resumes through the
// request's command queues, and its cancel ends the session at once, whatever it waits for. The
// job's progress and abort replace the request's; the request's listener still hears the session's
// own events, and each attempt, connection, loss and stored file is also the job's event
// (Connecting, RouteReached, ConnectionLost, Notice, FileDone). Without a confirm seam the code is asked
// through the job's handle.
std::shared_ptr<TransferJob> start_session_receive_job(const boost::asio::any_io_executor& executor,
                                                       SessionReceiveRequest request, JobOptions options,
                                                       ReceiveJobSeams seams = {},
                                                       SessionReceiveSeams session_seams = {});

}  // namespace quarn
