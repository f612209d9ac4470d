#pragma once
// The route policy of session establishment: from the connection options and the role to one of
// LAN discovery, the QUIC path after a room join, or a rung plan for the ladder. Pure, so the whole
// policy table can be checked without touching the network; the lines it wants on standard error
// come back with the decision.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "nat/session_records.hpp"

namespace quarn {

inline constexpr std::chrono::milliseconds LAN_DISCOVERY_DEFAULT_LIMIT{30'000};
inline constexpr std::chrono::milliseconds AUTO_HTTPS_DEFAULT_LIMIT{8'000};
inline constexpr std::chrono::milliseconds HTTPS_TRANSPORT_RUNG_LIMIT{5'000};

inline constexpr std::string_view HTTPS_TURN_POLICY_TEXT =
    "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport — switch the transport setting to UDP, "
    "or pick another connection policy";
// The paranoid security profile keeps every transfer off relays (TURN and the hub's own).
inline constexpr std::string_view PARANOID_RELAY_POLICY_TEXT =
    "the paranoid security profile never uses relays, and the connection policy allows nothing else — pick "
    "another connection policy, or another profile";
inline constexpr std::string_view NO_DIRECT_ROUTE_TEXT =
    "no direct route to the peer, and the paranoid security profile never uses relays (neither TURN nor the hub's) "
    "— connect from networks with a direct path between the two sides, or run with another profile";
// The HTTPS transport carries TLS over TCP alone, so it never ends on a QUIC route.
inline constexpr std::string_view NO_TLS_ROUTE_TEXT =
    "no TLS-over-TCP route to the peer connected (neither HTTPS direct nor the hub's TCP relay), and the HTTPS "
    "transport never falls back to QUIC — let TCP through between the two sides or to the hub's TCP relay (a hub "
    "run with -enable-relay), or pick another transport";
inline constexpr std::string_view MULTICONNECT_AUTO_LINE =
    "[multiconnect] transport 'auto' can't choose a bonding mode; using QUIC\n";

// LAN discovery only, bounded by `limit`.
struct LanRoute {
  std::chrono::milliseconds limit{LAN_DISCOVERY_DEFAULT_LIMIT};
};
// A room join, then the QUIC path with the options as given.
struct QuicRoute {};
// A room join per rung, climbing the plan.
struct LadderRoute {
  RungPlan plan;
};

struct RouteDecision {
  std::variant<LanRoute, QuicRoute, LadderRoute> route;
  ConnectOptions options;  // what the route runs with: the caller's, or kept off relays
  std::vector<std::string> lines;  // for standard error, each ending in a line feed
};

// The local interfaces a set of requested addresses names right now (local_ips in production).
using InterfaceResolver = std::function<std::vector<LocalInterface>(const std::vector<IpAddress>&)>;

// QUARN_AUTO_HTTPS_BUDGET_MS: trimmed, one optional "+", a decimal unsigned 64-bit count of
// milliseconds; "0" is no limit; anything else (unset and empty included) 8 s.
std::optional<std::chrono::milliseconds> auto_https_budget(std::optional<std::string_view> value);

// The decision for `options` and `role`; fails only with the HTTPS transport's two configuration
// errors, and under `direct_only` (the paranoid profile) for a policy that only relays. Under
// `direct_only` the route never uses TURN or the hub's relays, and a plan that runs out of direct
// rungs ends with no_direct_route_error. `resolve` is called only for a multiconnect sender on
// the HTTPS transport.
Result<RouteDecision> plan_route(const ConnectOptions& options, Role role, const InterfaceResolver& resolve,
                                 std::optional<std::string_view> https_budget_env, bool direct_only = false);

// NO_DIRECT_ROUTE_TEXT, as a failure that no retry changes.
Error no_direct_route_error();

// Whether every rung of `plan` is TLS over TCP (HTTPS direct, the hub's TCP relay).
bool tls_only(const RungPlan& plan);

// NO_TLS_ROUTE_TEXT after a TLS-only plan ran out of rungs, the last rung's failure `last` in
// brackets. On a first connection whose last rung was refused no retry changes it; a rung that only
// timed out (a slow machine or path), or a reconnect, whose route carried the transfer before (the
// hub may be on its way back), keeps the last rung's kinds, so the retry rule judges it as before.
Error no_tls_route_error(const Error& last, bool reconnect);

}  // namespace quarn
