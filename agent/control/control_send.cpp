#include "agent/control/control_send.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "agent/control/control_records.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"

namespace quarn {
namespace {

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

boost::asio::awaitable<void> send_proto_error(std::shared_ptr<SharedControlSend> control, std::string code,
                                              std::string message) {
  const std::string body = encode_proto_error(ProtoError{std::move(code), std::move(message)});
  auto held = co_await acquire_control(*control);
  const ByteView view = bytes_of(body);
  if (held && control->send) co_await write_frame(*control->send, FRAME_PROTO_ERROR, view);
}

// Tasks of a multi-threaded runtime may resume on another thread, so the lock is one that a task
// awaits rather than a mutex owned by a thread.
boost::asio::awaitable<AsyncMutex::Guard> acquire_control(SharedControlSend& control) { return control.busy.lock(); }

}  // namespace quarn
