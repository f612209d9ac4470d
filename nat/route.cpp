/*
 * Reduces an established session's flags to one route kind and its text label, and turns the
 * elapsed time and failure of a rung attempt into a record for a capped list.
 */
#include "nat/route.hpp"

#include "core/proto.hpp"

namespace quarn {

RouteKind route_kind(const EstablishedSession& s) {
  if (!s.relayed) return s.transport == RouteTransport::Quic ? RouteKind::QuicDirect : RouteKind::HttpsDirect;
  // Tested before `turn`, so that flag only matters for a relayed QUIC session.
  if (s.transport == RouteTransport::Https) return RouteKind::HttpsRelay;
  return s.turn ? RouteKind::QuicTurn : RouteKind::WsRelay;
}

std::string route_label(const EstablishedSession& s) {
  // Only the two direct labels use this; a relayed route reads the same over IPv4 and IPv6.
  const bool v6 = s.ipv6 == PathIpv6::Yes;
  switch (route_kind(s)) {
    case RouteKind::QuicDirect:
      return v6 ? "quic-direct-v6" : "quic-direct";
    case RouteKind::HttpsDirect:
      return v6 ? "https-direct-v6" : "https-direct";
    case RouteKind::HttpsRelay:
      return "https-relay";
    case RouteKind::QuicTurn:
      return "quic-turn";
    case RouteKind::WsRelay:
      break;
  }
  return "ws-relay";
}

RungOutcome rung_outcome_after(Rung rung, std::chrono::nanoseconds elapsed, std::optional<WireErrorKind> failure) {
  RungOutcome out;
  out.rung = std::string(rung_name(rung));
  // Nanosecond counts fit in 64 bits, so whole milliseconds cannot exceed the field; a clock that
  // went backwards counts as no time.
  const auto ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  // The division drops the remainder: 2,999,999 ns gives 2, and anything under 1,000,000 ns gives
  // 0.
  out.ms = ns / 1'000'000;
  if (failure) out.err = std::string(wire_error_kind_name(*failure));
  return out;
}

RungOutcome make_rung_outcome(Rung rung, std::chrono::steady_clock::time_point start,
                              std::optional<WireErrorKind> failure) {
  return rung_outcome_after(rung, std::chrono::steady_clock::now() - start, failure);
}

void push_rung_outcome(std::vector<RungOutcome>& list, RungOutcome outcome) {
  // A full list keeps its earliest entries, so the outcomes of later attempts are the ones lost.
  if (list.size() < MAX_RUNG_OUTCOMES) list.push_back(std::move(outcome));
}

bool is_native_ipv6(const IpAddress& ip) { return ip.is_v6() && !ip.is_v4_mapped(); }

}  // namespace quarn
