/*
 * Checks how the hub decides which address a request came from. Entries of the trusted list go
 * through parse_proxy_entry() into ProxyNetwork values, and client_addr() combines those with the
 * peer's address, the two forwarding headers and the trust switch. The tests follow that path:
 * first the parsing of single entries, then membership in a network, and finally a table of whole
 * decisions that builds its lists with the same parser.
 */
#include "signal-server/base/proxy.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

IpAddr ip(std::string_view t) { return *IpAddr::parse(t); }

// An entry has three outcomes: an error when malformed, an empty optional when blank, or a
// network. Only the last is accepted here.
ProxyNetwork net(std::string_view entry) {
  auto r = parse_proxy_entry(entry);
  EXPECT_TRUE(r.has_value() && r->has_value()) << entry;
  // EXPECT does not stop the test, so a default network stands in where there is nothing to
  // dereference.
  return r && *r ? **r : ProxyNetwork{};
}

TEST(ProxyEntry, AcceptsAddressesAndNetworks) {
  struct Case {
    std::string_view entry;
    std::string_view address;
    unsigned prefix;
  };
  // An address without a prefix covers just itself: 32 bits for IPv4, 128 for IPv6. A plus sign
  // and blanks around the number are allowed.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8},         {"192.168.1.7", "192.168.1.7", 32}, {"fd00::/8", "fd00::", 8},
      {"2001:db8::1", "2001:db8::1", 128},   {"10.0.0.0/+8", "10.0.0.0", 8},     {"10.0.0.0/ 8", "10.0.0.0", 8},
      {"  10.0.0.0 /8 ", "10.0.0.0", 8},     {"::/0", "::", 0},                  {"0.0.0.0/0", "0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    auto n = net(c.entry);
    EXPECT_EQ(n.address, ip(c.address)) << c.entry;
    EXPECT_EQ(n.prefix, c.prefix) << c.entry;
  }
}

TEST(ProxyEntry, MalformedEntriesWarnWithTheTrimmedEntry) {
  for (std::string_view entry : {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "10.0.0.0/+", "10.0.0.0/-", "::1/129",
                                 "10.0.0.0/8/9", "gateway", "[::1]", "fe80::1%eth0", "10.0.0.0/256", "10.0.0.0/0x8",
                                 "1.2.3", "1.2.3.4:80"}) {
    // The blank and the tab are added so that the message can show they were trimmed.
    auto r = parse_proxy_entry(std::string(" ") + std::string(entry) + "\t");
    ASSERT_FALSE(r.has_value()) << entry;
    EXPECT_EQ(r.error().message, "quarn-signal: WARNING — ignoring malformed QUARN_TRUSTED_PROXIES entry " + std::string(entry));
  }
}

TEST(ProxyEntry, BlankPieceIsSkippedSilently) {
  for (std::string_view entry : {"", "   ", "\t"}) {
    auto r = parse_proxy_entry(entry);
    ASSERT_TRUE(r.has_value());
    // Success without a network: a blank piece gives neither an entry nor a warning.
    EXPECT_FALSE(r->has_value());
  }
}

TEST(ProxyNetwork, HostBitsOfTheEntryAreIgnored) {
  EXPECT_TRUE(net("10.1.2.3/8").contains(ip("10.200.0.1")));
  EXPECT_FALSE(net("10.1.2.3/8").contains(ip("11.0.0.1")));
  // A prefix that ends inside a byte: /12 leaves four bits of the second one, so 10.0 to 10.15
  // match and 10.16 does not.
  EXPECT_TRUE(net("10.0.0.0/12").contains(ip("10.15.255.255")));
  EXPECT_FALSE(net("10.0.0.0/12").contains(ip("10.16.0.0")));
  EXPECT_TRUE(net("0.0.0.0/0").contains(ip("203.0.113.9")));
  EXPECT_FALSE(net("0.0.0.0/0").contains(ip("::1")));  // prefix 0 covers its own family only
}

struct AddrCase {
  const char* name;
  std::optional<std::string_view> xff;
  std::optional<std::string_view> real_ip;
  std::string_view peer;
  bool trust_proxy;
  std::vector<std::string_view> trusted;
  std::string_view want;
};

TEST(ClientAddr, Table) {
  const AddrCase cases[] = {
      {"trusted peer, forwarded", "203.0.113.9, 10.0.0.5", {}, "10.0.0.5", false, {"10.0.0.0/8"}, "203.0.113.9"},
      {"untrusted peer ignores headers", "203.0.113.9, 10.0.0.5", "198.51.100.4", "192.0.2.50", false,
       {"10.0.0.0/8"}, "192.0.2.50"},
      {"client-written left part is not believed", "1.2.3.4, 203.0.113.9, 10.0.0.5", {}, "10.0.0.5", false,
       {"10.0.0.0/8"}, "203.0.113.9"},
      {"every hop trusted: leftmost", "10.0.0.7, 10.0.0.6", {}, "10.0.0.5", false, {"10.0.0.0/8"}, "10.0.0.7"},
      {"unknown falls to x-real-ip", "unknown", "198.51.100.4", "10.0.0.5", false, {"10.0.0.0/8"}, "198.51.100.4"},
      {"both unparsable: peer", "unknown", "nope", "10.0.0.5", false, {"10.0.0.0/8"}, "10.0.0.5"},
      {"mapped forwarded address", "::ffff:192.0.2.1", {}, "10.0.0.5", false, {"10.0.0.0/8"}, "192.0.2.1"},
      {"mapped peer inside an IPv4 list", "203.0.113.9", {}, "::ffff:10.0.0.5", false, {"10.0.0.0/8"},
       "203.0.113.9"},
      {"IPv6 peer never trusted by an IPv4 list", "203.0.113.9", {}, "fd00::5", false, {"10.0.0.0/8"}, "fd00::5"},
      {"trust_proxy plays no part with a list", "203.0.113.9", {}, "192.0.2.50", true, {"10.0.0.0/8"}, "192.0.2.50"},
      {"no list, switch on: last hop", "1.2.3.4, 203.0.113.9", {}, "192.0.2.50", true, {}, "203.0.113.9"},
      {"no list, switch off", "203.0.113.9", "198.51.100.4", "192.0.2.50", false, {}, "192.0.2.50"},
      {"no list, switch on, real ip", {}, " 198.51.100.4 ", "192.0.2.50", true, {}, "198.51.100.4"},
      {"non-ASCII header is skipped", "203.0.113.9\xc3\xa9", "198.51.100.4", "10.0.0.5", false, {"10.0.0.0/8"},
       "198.51.100.4"},
      {"trailing element empty", "203.0.113.9,", "198.51.100.4", "10.0.0.5", false, {"10.0.0.0/8"},
       "198.51.100.4"},
      {"IPv6 forwarded", "2001:db8::7", {}, "fd00::1", false, {"fd00::/8"}, "2001:db8::7"},
      {"mapped peer reported as IPv4", {}, {}, "::ffff:192.0.2.8", false, {}, "192.0.2.8"},
  };
  for (const auto& c : cases) {
    std::vector<ProxyNetwork> nets;
    for (auto t : c.trusted) nets.push_back(net(t));
    EXPECT_EQ(client_addr(c.xff, c.real_ip, ip(c.peer), c.trust_proxy, nets), ip(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace quarn::hub
