#pragma once
// The receiver's and the sender's send half of the control stream, shared by the tasks that write
// on it one frame at a time, and the protocol-error report on it.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

// Reports a protocol error to the peer on a shared control send half; the write's outcome is ignored.
struct SharedControlSend {
  AsyncMutex busy;  // taken by acquire_control for one frame at a time
  std::unique_ptr<DataStream> send;
};
// Held while the guard lives; an empty guard when the awaiting task was cancelled, and then the
// caller must not write.
boost::asio::awaitable<AsyncMutex::Guard> acquire_control(SharedControlSend& control);
boost::asio::awaitable<void> send_proto_error(std::shared_ptr<SharedControlSend> control, std::string code,
                                              std::string message);

}  // namespace quarn
