// Route labels, rung names and hints, and the outcome recorder.

#include <gtest/gtest.h>

#include "nat/route.hpp"
#include "nat/session_records.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Checks the pure functions that turn a finished session into a route label, translate rungs to
// and from names, and record how each rung ended. This builder sets only the four fields the label
// depends on. A route's IPv6 state comes from path_ipv6 and then feeds route_label, and a previous
// route gives the rung to try first. Outcomes are made from a rung, a duration and an optional
// error, then pushed onto a bounded list.
EstablishedSession session(bool relayed, RouteTransport transport, bool turn, PathIpv6 ipv6) {
  EstablishedSession s;
  s.relayed = relayed;
  s.transport = transport;
  s.turn = turn;
  s.ipv6 = ipv6;
  return s;
}

TEST(RouteLabel, FollowsTheTable) {
  const auto quic = RouteTransport::Quic;
  const auto https = RouteTransport::Https;
  struct Row {
    EstablishedSession s;
    // Relaying is decided first. A direct route ignores the TURN flag and takes the transport's
    // name, plus "-v6" for PathIpv6::Yes. A relayed HTTPS route ignores the flag as well; only
    // relayed QUIC uses it, to choose between "quic-turn" and "ws-relay".
    std::string_view label;
  } rows[] = {
      {session(false, quic, false, PathIpv6::No), "quic-direct"},
      {session(false, quic, true, PathIpv6::No), "quic-direct"},
      {session(false, quic, false, PathIpv6::Yes), "quic-direct-v6"},
      {session(false, https, false, PathIpv6::No), "https-direct"},
      {session(false, https, false, PathIpv6::Yes), "https-direct-v6"},
      {session(true, https, false, PathIpv6::None), "https-relay"},
      {session(true, https, true, PathIpv6::Yes), "https-relay"},
      {session(true, quic, true, PathIpv6::None), "quic-turn"},
      {session(true, quic, false, PathIpv6::None), "ws-relay"},
      // Relayed routes never carry the suffix, whatever the relay's family.
      {session(true, quic, false, PathIpv6::Yes), "ws-relay"},
  };
  for (const auto& r : rows) EXPECT_EQ(route_label(r.s), r.label);
}

TEST(RouteLabel, Ipv4MappedPeerIsNotNativeIpv6) {
  // An IPv4 address in IPv6 notation: the packets travel over IPv4, so the label must not get the
  // suffix.
  const auto mapped = *IpAddress::parse("::ffff:192.0.2.7");
  auto s = session(false, RouteTransport::Https, false, path_ipv6(false, mapped));
  EXPECT_EQ(s.ipv6, PathIpv6::No);
  EXPECT_EQ(route_label(s), "https-direct");

  EXPECT_EQ(path_ipv6(false, IpAddress::parse("2001:db8::1")), PathIpv6::Yes);
  EXPECT_EQ(path_ipv6(false, IpAddress::parse("10.0.0.1")), PathIpv6::No);
  // None means that the question does not apply, because the route is relayed or, as below, no
  // address is known; No is a known address that is not native IPv6.
  EXPECT_EQ(path_ipv6(true, IpAddress::parse("2001:db8::1")), PathIpv6::None);
  EXPECT_EQ(path_ipv6(false, std::nullopt), PathIpv6::None);
  EXPECT_FALSE(is_native_ipv6(*IpAddress::parse("10.0.0.1")));
}

TEST(Rungs, NamesAndHints) {
  struct Row {
    Rung rung;
    std::string_view wire, human;
  } rows[] = {{Rung::Ice, "ice", "UDP/ICE"},
              {Rung::Https, "https", "HTTPS direct"},
              {Rung::HttpsRelay, "https-relay", "the HTTPS rendezvous relay"},
              {Rung::Relay, "relay", "the WS relay"}};
  for (const auto& r : rows) {
    EXPECT_EQ(rung_name(r.rung), r.wire);
    EXPECT_EQ(rung_human_name(r.rung), r.human);
    EXPECT_EQ(rung_from_name(r.wire), r.rung);
  }
  // Names are matched by case, and an unknown one gives an empty result instead of a default rung.
  EXPECT_FALSE(rung_from_name("ICE"));

  EXPECT_EQ(first_rung_hint(std::nullopt), std::nullopt);
  EXPECT_EQ(first_rung_hint(PreviousRoute{RouteTransport::Quic, false}), Rung::Ice);
  // Through TURN or the WebSocket relay alike: the route only records "relayed".
  EXPECT_EQ(first_rung_hint(PreviousRoute{RouteTransport::Quic, true}), Rung::Relay);
  EXPECT_EQ(first_rung_hint(PreviousRoute{RouteTransport::Https, false}), Rung::Https);
  EXPECT_EQ(first_rung_hint(PreviousRoute{RouteTransport::Https, true}), Rung::HttpsRelay);
}

TEST(Rungs, TransportWordsPickTheSetting) {
  EXPECT_EQ(parse_transport_kind("udp"), TransportSetting::Quic);
  EXPECT_EQ(parse_transport_kind("tcp"), TransportSetting::Https);
  // An unknown word is no error; it falls back to Auto.
  EXPECT_EQ(parse_transport_kind("carrier pigeon"), TransportSetting::Auto);
}

TEST(RungOutcomes, MillisecondsAreTruncated) {
  // 1999.9 ms becomes 1999, not 2000.
  EXPECT_EQ(rung_outcome_after(Rung::Ice, 1999900us, std::nullopt).ms, 1999u);
  // A negative duration is clamped to 0; cast to an unsigned count, it would become a huge number.
  EXPECT_EQ(rung_outcome_after(Rung::Ice, -5ms, std::nullopt).ms, 0u);
  const auto ok = rung_outcome_after(Rung::HttpsRelay, 12ms, std::nullopt);
  // No error kind means success, recorded as an empty err.
  EXPECT_EQ(ok, (RungOutcome{"https-relay", 12, ""}));
}

TEST(RungOutcomes, ErrorsCarryTheKindName) {
  EXPECT_EQ(rung_outcome_after(Rung::Https, 1ms, WireErrorKind::Timeout).err, "Timeout");
  EXPECT_EQ(rung_outcome_after(Rung::Relay, 1ms, WireErrorKind::Unknown).err, "Unknown");
  EXPECT_EQ(rung_outcome_after(Rung::Ice, 1ms, WireErrorKind::VersionMismatch).err, "VersionMismatch");
  const auto start = std::chrono::steady_clock::now();
  // Only the error is compared, since the time from start depends on the clock.
  EXPECT_EQ(make_rung_outcome(Rung::Ice, start, WireErrorKind::Signal).err, "Signal");
}

TEST(RungOutcomes, ANinthIsDropped) {
  std::vector<RungOutcome> list;
  for (std::uint64_t i = 0; i < 9; ++i) push_rung_outcome(list, {"ice", i, ""});
  ASSERT_EQ(list.size(), MAX_RUNG_OUTCOMES);
  EXPECT_EQ(list.front().ms, 0u);
  // Entries 0 to 7 remain: a full list drops the newcomer, not its oldest entry.
  EXPECT_EQ(list.back().ms, 7u);
}

}  // namespace
}  // namespace quarn
