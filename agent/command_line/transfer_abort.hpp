#pragma once
// The transfer a user's interrupt ends. The running session publishes how to reach its peer (its
// connection and a writer of one ProtoError on its control stream); an interrupt tells the peer the
// transfer is cancelled (the code "bye"), gives it a moment to close its side, then closes the
// connection, so the peer stops at once instead of waiting out a dead path and retrying.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal/message.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// How long an interrupted side waits for the peer to close after telling it.
inline constexpr std::chrono::milliseconds ABORT_PEER_CLOSE_WAIT{1000};
// The close reason that goes with it.
inline constexpr std::string_view ABORT_CLOSE_REASON = "cancelled";

struct AbortTarget {
  std::shared_ptr<const DataConn> conn;
  // Writes one ProtoError frame on the session's control stream; the outcome is not needed.
  std::function<boost::asio::awaitable<void>(ProtoError)> send_error;
};

// Publishes the target while it lives; the newest publication wins and a scope clears only its own.
class AbortScope {
 public:
  explicit AbortScope(AbortTarget target);
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;
  ~AbortScope();

 private:
  std::shared_ptr<AbortTarget> target_;
};

// How long it then waits for the session to wind up (files closed, resume journal saved).
inline constexpr std::chrono::milliseconds ABORT_SESSION_END_WAIT{2000};

// Tells the published peer (if any) that the transfer is cancelled, waits up to `peer_close` for it
// to close, closes the connection and waits up to `session_end` for the session to end. True when
// there was a transfer to end.
boost::asio::awaitable<bool> abort_running_transfer(std::chrono::milliseconds peer_close = ABORT_PEER_CLOSE_WAIT,
                                                    std::chrono::milliseconds session_end = ABORT_SESSION_END_WAIT);

// Whether an interrupt has begun ending the transfer: the drivers then retry nothing.
bool transfer_interrupted();

}  // namespace quarn
