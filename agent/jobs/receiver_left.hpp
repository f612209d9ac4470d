#pragma once
// A sender's watch of its room seat while it serves a receiver directly: the hub's bye on the seat
// says the receiver's signalling connection closed. A receiver that finished closes the data
// connection before it leaves; one killed outright, or whose machine is gone, leaves it open until
// the carrier's idle timeout. The host job and the command line's send ladder both watch so.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quarn {

class DataConn;
class SignalClient;

// How long the connection is given to end by itself once the hub said its receiver left.
inline constexpr std::chrono::milliseconds RECEIVER_LEFT_GRACE{3'000};
// The close reason the receiver's side would read, were it there.
inline constexpr std::string_view RECEIVER_LEFT_REASON = "receiver left";
// What a send cut short so reports, before the send's own failure.
inline constexpr std::string_view RECEIVER_LEFT_TEXT = "the receiver left the room";

// Once the hub says the receiver left and `conn` has not ended within the grace, closes `conn` and
// calls `on_closed`; so the serve ends and the room is waited in again at once instead of after the
// idle timeout. A hub that went away says nothing of the receiver: the watch then only waits. Ends
// only when cancelled. Nothing else may read the seat of a direct session while it runs.
boost::asio::awaitable<void> close_when_receiver_left(std::shared_ptr<const SignalClient> seat,
                                                      std::shared_ptr<const DataConn> conn,
                                                      std::function<void()> on_closed = {});

}  // namespace quarn
