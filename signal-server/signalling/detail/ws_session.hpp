#pragma once
// The state one signalling connection task owns, and the handlers its dispatch calls. Handlers run
// inside the connection task, one message at a time; each reports whether the session goes on.
// Free of WebSocket headers: the socket itself stays inside the connection loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal-server/auth/cloud_gate.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/http/routes.hpp"
#include "signal-server/signalling/outbound.hpp"
#include "signal/message.hpp"

namespace quarn::httpd {
class HttpExchange;
}

namespace quarn::hub {

using httpd::HttpExchange;
struct HubState;
struct HubRequest;

enum class Flow : std::uint8_t { Continue, End };

// The verified sign-in of a session (only on a hub that requires sign-in).
struct SessionClaims {
  std::string sub;  // may be empty: the re-validation ends such a session
  std::optional<std::string> username;
  Plan plan = Plan::Free;
};

// What the upgrade handler learned about the client.
struct WsStart {
  std::shared_ptr<HubState> hub;
  IpAddr client_ip;
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<SessionClaims> claims;
  std::optional<std::string> bearer;  // kept for the re-validation
};

// Text messages a client may send in a burst, and how many come back per second.
inline constexpr double CONTROL_BURST = 32.0;
inline constexpr double CONTROL_PER_SEC = 16.0;
inline constexpr std::chrono::seconds SESSION_TICK{60};
inline constexpr std::chrono::seconds WRITER_GRACE{2};
// A signed-in session ends at this age; its token is checked again once the last check is this old.
inline constexpr std::chrono::seconds SESSION_MAX_AGE{43200};
inline constexpr std::chrono::seconds REVERIFY_AFTER{900};
// A session is pinged every half of this; one that sends nothing at all, not even the answer, for
// a whole half after a ping is closed and frees its slot. Clients ping every 25 s themselves, so a
// live idle session is never ended by this.
inline constexpr std::chrono::seconds WS_IDLE_TIMEOUT{120};

struct WsSession {
  using Instant = std::chrono::steady_clock::time_point;

  WsStart start;
  std::uint64_t session_id = 0;
  std::string plan_name;  // "unknown" without sign-in
  OutboundSender outbound;

  std::optional<std::string> joined_code;
  Role role = Role::Sender;  // meaningful only while joined
  bool fanout = false;

  double control_tokens = CONTROL_BURST;
  Instant control_refill_at{};
  double relay_tokens = 0.0;
  Instant relay_refill_at{};
  bool relay_noticed = false;
  std::uint64_t chaos_rng = 1;  // always odd
  Instant started_at{};
  Instant verified_at{};

  HubState& hub() const { return *start.hub; }
  // Puts a text frame on the session's own queue; a full or closed queue drops it.
  void send_text(std::string text) const;
  // Takes one token of the control bucket, refilled first; false when none is left.
  bool take_control_token(Instant now);
  // Gives one token back (accepted relay data), up to the burst.
  void return_control_token();
};

// GET /ws: the upgrade checks, sign-in when the hub requires it, the address's location, then the
// switch; the connection task runs once the switch has gone out.
boost::asio::awaitable<void> ws_upgrade_handler(HubRequest& req);
// Its route row.
std::span<const Route> signalling_routes();
// The answer to the first request of a connection over the server's caps: a WebSocket upgrade gets
// the switch, the busy error frame and a close; anything else a 503 with the same text.
boost::asio::awaitable<void> ws_refuse_busy(HttpExchange& ex);

// --- Handlers of the dispatch. `text` is the client's message exactly as it arrived.

// `join`: checks, seat, replies; a refusal queues its error frame and ends the session.
boost::asio::awaitable<Flow> handle_join(WsSession& s, const Envelope& env);
// Whether one relay message of `cost` bytes from a joined session may pass: refused while the hub's
// relay is off (the first refusal says so once), else within the session's byte budget, a bucket
// holding one second of `relay_bytes_per_sec` that starts empty (a refusal is said each time and
// takes nothing). The first message with the relay on records "ws-relay" as the route, before
// the budget is looked at.
bool relay_permit(WsSession& s, std::uint32_t cost);
// `relayData` from a joined session: costs the whole text; an accepted one gives its text-budget
// token back and goes to the other role exactly as it arrived.
boost::asio::awaitable<void> handle_relay_text(WsSession& s, std::string text);
// A binary message from a joined session: costs its payload and goes on as a binary message.
boost::asio::awaitable<void> handle_relay_binary(WsSession& s, std::string bytes);
// `stats`, joined or not.
boost::asio::awaitable<void> handle_stats(WsSession& s, const Envelope& env);
// `tagSub`: refused without a subject; on a hub with the tag store, the subscription and its replay.
boost::asio::awaitable<void> handle_tag_sub(WsSession& s, const Envelope& env);
// The 60-second tick.
boost::asio::awaitable<Flow> handle_tick(WsSession& s);

}  // namespace quarn::hub
