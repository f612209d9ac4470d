#pragma once
// The hub run inside the daemon (--embed-signal): bound on --signal-addr before anything else
// listens, with its relays on and the WebSocket relay unthrottled, and the daemon's own signalling
// URL pointed at it. Also the start-up's one bounded try at the account's profile key.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async/async_mutex.hpp"
#include "core/error.hpp"
#include "signal-server/base/hub_config.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::webd {

// The TCP relay's port, whatever the hub's own is.
inline constexpr std::string_view EMBEDDED_RELAY_PORT = "8443";

// "ws://<addr>/ws", the address as typed.
std::string embedded_signal_url(std::string_view addr);
// The text before the last ":" of the address (all of it when there is none), then ":8443".
std::string embedded_relay_addr(std::string_view addr);
// The hub's defaults with the relays on, the TCP relay at embedded_relay_addr and no WebSocket
// relay limit.
hub::HubConfig embedded_hub_config(std::string_view addr);

// Binds `addr` (failing with "cannot bind embedded signal <addr>: <cause>"), starts the hub and
// its TCP relay on `rt` and a thread that serves it, and gives the hub's signalling URL. Its lines
// go to `print`: "embedded signaling on <addr> (relay enabled)", and a warning when the hub is
// reachable from other machines without QUARN_REQUIRE_AUTH.
Result<std::string> start_embedded_hub(Runtime& rt, const std::string& addr,
                                       const std::function<void(std::string_view)>& print);

// The start-up's fetch of the signed-in account's profile key from `signal_url` under the state's
// `profile_lock`, given up after `limit` (the fetch goes on unwatched, holding the lock); a
// failure or the time-out is one line to `print`, which says the profile stays locked until the
// supervisor retries.
void startup_profile_key_fetch(Runtime& rt, const std::string& signal_url, std::shared_ptr<AsyncMutex> profile_lock,
                               std::chrono::milliseconds limit, const std::function<void(std::string_view)>& print);

}  // namespace quarn::webd
