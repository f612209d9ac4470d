/*
 * Maps ladder rungs to and from their names through one constant table, and derives a retry rung
 * or an IPv6 marker from facts about a connection. Nothing here keeps state between calls.
 */
#include "nat/session_records.hpp"

#include <array>

#include "nat/route.hpp"

namespace quarn {

namespace {

struct RungNames {
  Rung rung;
  std::string_view wire;
  std::string_view human;
};

// Rows must stand in the order of the enum's values, because names_of indexes by value and never
// compares the rung field.
constexpr std::array<RungNames, 4> RUNGS = {{
    {Rung::Ice, "ice", "UDP/ICE"},
    {Rung::Https, "https", "HTTPS direct"},
    {Rung::HttpsRelay, "https-relay", "the HTTPS rendezvous relay"},
    {Rung::Relay, "relay", "the WS relay"},
}};

// The mask keeps the index within the four rows: HttpsRelay (2) reads row 2, while a stray value 4
// would wrap to row 0.
const RungNames& names_of(Rung rung) { return RUNGS[static_cast<std::size_t>(rung) & 3]; }

}  // namespace

std::string_view rung_name(Rung rung) { return names_of(rung).wire; }
std::string_view rung_human_name(Rung rung) { return names_of(rung).human; }

std::optional<Rung> rung_from_name(std::string_view name) {
  for (const auto& r : RUNGS)
    if (r.wire == name) return r.rung;
  return std::nullopt;
}

std::optional<Rung> first_rung_hint(const std::optional<PreviousRoute>& previous) {
  if (!previous) return std::nullopt;
  if (previous->transport == RouteTransport::Quic) return previous->relayed ? Rung::Relay : Rung::Ice;
  return previous->relayed ? Rung::HttpsRelay : Rung::Https;
}

PathIpv6 path_ipv6(bool relayed, const std::optional<IpAddress>& peer) {
  if (relayed || !peer) return PathIpv6::None;
  return is_native_ipv6(*peer) ? PathIpv6::Yes : PathIpv6::No;
}

}  // namespace quarn
