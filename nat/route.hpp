#pragma once
// The route label of an established session and the outcome records of rung attempts: what status
// lines, the hub's "stats" report and the diagnostics ledger show of how the peers were joined.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto.hpp"
#include "nat/session_records.hpp"
#include "platform/ip_address.hpp"
#include "signal/stats.hpp"

namespace quarn {

enum class RouteKind : std::uint8_t { QuicDirect, HttpsDirect, HttpsRelay, QuicTurn, WsRelay };

// At most this many outcomes are kept per session.
inline constexpr std::size_t MAX_RUNG_OUTCOMES = 8;

RouteKind route_kind(const EstablishedSession& session);

// "quic-direct", "https-direct" (each with "-v6" over a native IPv6 peer address), "https-relay",
// "quic-turn" or "ws-relay".
std::string route_label(const EstablishedSession& session);

// An outcome of `rung` after `elapsed`: ms is whole milliseconds (truncated, saturating), err the
// name of the wire error kind the attempt failed with (none: it connected).
RungOutcome rung_outcome_after(Rung rung, std::chrono::nanoseconds elapsed, std::optional<WireErrorKind> failure);
// The same, measured from `start` to now.
RungOutcome make_rung_outcome(Rung rung, std::chrono::steady_clock::time_point start,
                              std::optional<WireErrorKind> failure);

// Appends while the list holds fewer than eight; a later outcome is dropped. The one recorder of
// rung outcomes: every path adds through it.
void push_rung_outcome(std::vector<RungOutcome>& list, RungOutcome outcome);

// True for an IPv6 address that is not IPv4-mapped.
bool is_native_ipv6(const IpAddress& ip);

}  // namespace quarn
