#pragma once
// Leaving a room so that the next join of the same process finds the seat let go.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "signal/client.hpp"

namespace quarn {

// Drops the client (its writer sends what is still queued, then Close) and waits up to `limit` for
// the hub to close the connection, which it does as it lets the seat go; true once it has.
boost::asio::awaitable<bool> leave_signal_room(SignalClient client, std::chrono::milliseconds limit);

}  // namespace quarn
