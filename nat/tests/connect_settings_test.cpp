/*
 * Checks the session's settings helpers on plain values, without reading the environment or the
 * machine's adapters. Server lists are taken apart piece by piece, local addresses are kept or
 * dropped by the interface that holds them, and words are turned into a transport kind. Unknown
 * words and unknown addresses fall to the permissive side.
 */
#include "nat/connect_settings.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

TEST(SessionSwitchesTest, TurnListSkipsBlankPiecesAndCopiesCredentials) {
  // Each call consumes the text it has read, so the calls must run in this order. After "b" only
  // an empty piece is left, which gives no entry.
  std::string_view rest = " a , ,b,";
  auto first = next_list_item(rest, "user", "secret");
  auto second = next_list_item(rest, "user", "secret");
  EXPECT_EQ(first, (TurnServerEntry{"a", "user", "secret"}));
  EXPECT_EQ(second, (TurnServerEntry{"b", "user", "secret"}));
  EXPECT_EQ(next_list_item(rest, "user", "secret"), std::nullopt);

  EXPECT_TRUE(turn_server_list(" , ,, ", "u", "p").empty());
  EXPECT_EQ(turn_server_list("turn:x:3478", "u", "p"), (std::vector<TurnServerEntry>{{"turn:x:3478", "u", "p"}}));
}

TEST(SessionSwitchesTest, LocalAddressFilterDropsOnlyIpv6OnLeftOutInterfaces) {
  const std::vector<platform::AdapterAddress> interfaces = {
      {"eth0", 2, ip("192.168.1.20")}, {"eth0", 2, ip("2001:db8::20")},
      {"wg0", 5, ip("10.8.0.2")},      {"wg0", 5, ip("fd00::2")},
      {"wg1", 6, ip("fd00::2")},  // the same address again: the first interface holding it decides
  };
  const std::set<std::string, std::less<>> left_out = {"wg0"};
  const std::set<std::string, std::less<>> none;

  // The first holder, wg0, is left out, so the address goes. With only wg1 left out, it stays.
  EXPECT_FALSE(keep_local_address(ip("fd00::2"), interfaces, left_out));
  EXPECT_TRUE(keep_local_address(ip("10.8.0.2"), interfaces, left_out));
  EXPECT_TRUE(keep_local_address(ip("2001:db8::99"), interfaces, left_out));
  EXPECT_TRUE(keep_local_address(ip("2001:db8::20"), interfaces, left_out));
  EXPECT_TRUE(keep_local_address(ip("fd00::2"), interfaces, none));
  EXPECT_TRUE(keep_local_address(ip("fd00::2"), interfaces, {"wg1"}));
}

TEST(SessionSwitchesTest, TransportPreferenceWords) {
  // Case and outer spaces are ignored, but the word must match whole: "quic2" and "http" both give
  // Auto.
  const std::pair<const char*, TransportKind> cases[] = {
      {" QUIC ", TransportKind::Quic}, {"udp", TransportKind::Quic},   {"HTTPS", TransportKind::Https},
      {"Tcp", TransportKind::Https},   {"auto", TransportKind::Auto},  {"http", TransportKind::Auto},
      {"quic2", TransportKind::Auto},  {"", TransportKind::Auto},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_transport_kind(text), kind);
  }
  EXPECT_EQ(static_cast<int>(TransportKind::Quic), 1);
  EXPECT_EQ(static_cast<int>(TransportKind::Https), 2);
}

}  // namespace
}  // namespace quarn
