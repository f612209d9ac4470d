#pragma once
// The transfer a user's interrupt ends. The running session publishes how to reach its peer (its
// connection and a writer of one ProtoError on its control stream); an interrupt tells the peer the
// transfer is cancelled (the code "bye"), gives it a moment to close its side, then closes the
// connection, so the peer stops at once instead of waiting out a dead path and retrying.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/stop_flag.hpp"
#include "core/jobs/job_handle.hpp"
#include "signal/message.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// How long an interrupted side waits for the peer to close after telling it.
inline constexpr std::chrono::milliseconds ABORT_PEER_CLOSE_WAIT{1000};
// The close reason that goes with it.
inline constexpr std::string_view ABORT_CLOSE_REASON = "cancelled";

struct AbortTarget {
  std::shared_ptr<const DataConn> conn;
  // Writes one ProtoError frame on the session's control stream (false: nothing to tell, so the
  // peer's close is not waited for); the write's outcome is not needed.
  std::function<boost::asio::awaitable<bool>(ProtoError)> send_error;
};

// How long it then waits for the session to wind up (files closed, resume journal saved).
inline constexpr std::chrono::milliseconds ABORT_SESSION_END_WAIT{2000};

// One job's way to end its transfer at the user's word: its cancellation slot and the session it
// runs now. Each job has its own, so ending one leaves every other running.
class TransferAbort {
 public:
  TransferAbort() : slot_(std::make_shared<jobs::CancelSlot>()) {}
  explicit TransferAbort(std::shared_ptr<jobs::CancelSlot> slot) : slot_(std::move(slot)) {}
  TransferAbort(const TransferAbort&) = delete;
  TransferAbort& operator=(const TransferAbort&) = delete;

  // Publishes the session's target while the returned scope lives; the newest publication wins and
  // a scope clears only its own.
  class Scope {
   public:
    Scope(std::shared_ptr<TransferAbort> owner, AbortTarget target);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    std::shared_ptr<TransferAbort> owner_;
    std::shared_ptr<AbortTarget> target_;
  };

  // Raises the slot, tells the published peer (if any) that the transfer is cancelled, waits up to
  // `peer_close` for it to close, closes the connection and waits up to `session_end` for the
  // session to end. True when there was a session to end.
  boost::asio::awaitable<bool> abort(std::chrono::milliseconds peer_close = ABORT_PEER_CLOSE_WAIT,
                                     std::chrono::milliseconds session_end = ABORT_SESSION_END_WAIT);

  // Raised once an abort has told the published peer and its session ended (at once when none was
  // published): a job's drive that races its cancellation waits for this, so the telling is not
  // cut off. False when the wait itself was cancelled.
  boost::asio::awaitable<bool> stopped() { return stopped_.wait(); }

  // Whether the job has been cancelled: its drivers then retry nothing.
  bool interrupted() const { return slot_->cancelled(); }
  const std::shared_ptr<jobs::CancelSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<jobs::CancelSlot> slot_;
  StopFlag stopped_;
  std::mutex mutex_;
  std::weak_ptr<AbortTarget> target_;
};

}  // namespace quarn
