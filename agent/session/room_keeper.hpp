#pragma once
// The room keeper: one extra signalling connection that holds a seat in a room.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal/client.hpp"

namespace quarn {

// Seams of the room keeper; the defaults are the production ones.
struct RoomKeeperOptions {
  std::chrono::milliseconds pause{500};
  // How long a cancelled keeper waits for the hub to close its connection.
  std::chrono::milliseconds leave_limit{2'000};
  // Waits the given time (default: a timer on the task's executor).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  SignalOptions signal;
};

// Joins `code` at the hub as the receiver, discards whatever arrives until the connection ends,
// pauses and joins again, forever; every failure is swallowed. Ends only when cancelled, and when
// cancelled with a seat held, only after the hub has closed that connection (or `leave_limit`).
boost::asio::awaitable<void> room_keeper(std::string url, std::string code, RoomKeeperOptions options = {});

}  // namespace quarn
