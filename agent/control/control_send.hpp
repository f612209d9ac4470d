#pragma once
// The receiver's and the sender's send half of the control stream, shared by the tasks that write
// on it one frame at a time, and the protocol-error report on it.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "signal/message.hpp"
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

// Writes one error record on a running session's control stream, as one whole frame; false when
// the session had nothing to tell (the peer is then not waited for). The write's outcome is not needed.
using ControlErrorWriter = std::function<boost::asio::awaitable<bool>(ProtoError)>;
// Hands a session's writer, once its control stream stands, to whoever may end the session (its
// job's cancel, which tells the peer); the session holds the returned token while it runs.
using ControlPublisher = std::function<std::shared_ptr<void>(ControlErrorWriter)>;

}  // namespace quarn
