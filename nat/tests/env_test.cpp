// The environment readers (TURN servers, the hub's TCP relay, advertised addresses) and the
// multiconnect interface resolution, on described machines.

#include <gtest/gtest.h>

#include "nat/env.hpp"
#include "nat/local_ips.hpp"
#include "signal/tests/client_support.hpp"

namespace quarn {
namespace {

using testing::ScopedEnv;
using platform::AdapterAddress;

// The text must be a valid address literal, since the parse result is dereferenced without a
// check.
AdapterAddress adapter(std::string name, std::uint32_t index, std::string_view ip) {
  return {std::move(name), index, *IpAddress::parse(ip)};
}

TEST(RelayTcpFromEnv, HubHostWithTheRelayPort) {
  // The variable is unset so that the URL alone decides the result.
  ScopedEnv relay("QUARN_RELAY_TCP", nullptr);
  struct Row {
    std::string_view url, want;
  } rows[] = {
      {"wss://H:443/ws", "H:8443"},
      {"wss://hub.example/ws", "hub.example:8443"},
      {"wss://[::1]:443/ws", "[::1]:8443"},
      {"wss://user:pw@hub.example:443/ws", "hub.example:8443"},
      {"ws://127.0.0.1:8080/ws", "127.0.0.1:8443"},
      {"hub.example:443/ws", "hub.example:8443"},
  };
  // The URL's own port is never carried over: 443, 8080 and no port at all give 8443. User info
  // and path go too, and an IPv6 host keeps its brackets.
  for (const auto& r : rows) EXPECT_EQ(relay_tcp_from_env(r.url), r.want) << r.url;
}

TEST(RelayTcpFromEnv, SettingWinsTrimmed) {
  ScopedEnv relay("QUARN_RELAY_TCP", "  relay.example:9000 ");
  EXPECT_EQ(relay_tcp_from_env("wss://hub.example/ws"), "relay.example:9000");
  // A setting of spaces counts as none, so the host comes from the URL again.
  ScopedEnv blank("QUARN_RELAY_TCP", "  ");
  EXPECT_EQ(relay_tcp_from_env("wss://hub.example/ws"), "hub.example:8443");
}

TEST(LocalIps, RequestedAddressesAnAdapterHolds) {
  const std::vector<AdapterAddress> machine = {adapter("eth0", 2, "10.0.0.5"), adapter("wlan0", 3, "192.168.1.20"),
                                               adapter("wlan0", 3, "2001:db8::20")};
  const auto got = local_ips({*IpAddress::parse("192.168.1.20"), *IpAddress::parse("10.9.9.9"),
                              *IpAddress::parse("2001:db8::20")},
                             machine);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].label, "wlan0");
  EXPECT_EQ(got[0].index, 3u);
  EXPECT_EQ(got[0].address.ip_string(), "192.168.1.20");
  EXPECT_EQ(got[1].address.ip_string(), "2001:db8::20");
}

TEST(LocalIps, WithoutRequestsEachLanAdapterOnce) {
  const std::vector<AdapterAddress> machine = {adapter("eth0", 2, "10.0.0.5"), adapter("eth0", 2, "10.0.0.6"),
                                               adapter("wlan0", 3, "192.168.1.20"), adapter("wlan0", 3, "2001:db8::1"),
                                               adapter("lo", 1, "127.0.0.1")};
  const auto got = local_ips({}, machine);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].label, "wlan0");
  EXPECT_EQ(got[0].address.ip_string(), "192.168.1.20");
  EXPECT_EQ(got[1].label, "eth0");
  EXPECT_EQ(got[1].address.ip_string(), "10.0.0.5");
  EXPECT_TRUE(local_ips({}, {}).empty());
}

TEST(LocalAddrFor, LoopbackPeerGivesLoopback) {
  auto v4 = local_addr_for(*SocketAddress::parse("127.0.0.1", 9));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ip_string(), "127.0.0.1");
  // The port must be a real one, not the 0 of an unbound address.
  EXPECT_NE(v4->port(), 0);
  EXPECT_FALSE(local_addr_for(SocketAddress()));
}

}  // namespace
}  // namespace quarn
