// The interface lists on described machines: flags, grouping, ranking, the virtual-adapter rule.

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/lan_addresses.hpp"

namespace quarn {
namespace {

using platform::AdapterAddress;

// The parse result is dereferenced unchecked, so the literal has to be a valid address. The index
// defaults to 1 for tests that look at addresses alone.
AdapterAddress adapter(std::string name, std::string_view ip, std::uint32_t index = 1) {
  return {std::move(name), index, *IpAddress::parse(ip)};
}

// Comparing text keeps the order significant and makes a mismatch print readable addresses.
std::vector<std::string> texts(const std::vector<IpAddress>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

TEST(VirtualAdapter, NameRule) {
  // The near misses carry the rule: "br-5f2c" is virtual but "bridge0" is not, and "DOCKER0" shows
  // that capitals do not matter. An empty name counts as physical.
  struct Row {
    std::string_view name;
    bool is_virtual;
  } rows[] = {{"vEthernet (WSL)", true}, {"Ethernet 2", false}, {"bridge0", false}, {"br-5f2c", true},
              {"DOCKER0", true},         {"veth12ab", true},    {"virbr0", true},   {"VMnet8", true},
              {"vboxnet0", true},        {"Hyper-V Virtual", true}, {"wlan0", false}, {"", false}};
  for (const auto& r : rows) EXPECT_EQ(is_virtual_adapter(r.name), r.is_virtual) << r.name;
}

TEST(LanAddrs, RankedByClass) {
  const std::vector<AdapterAddress> machine = {adapter("eth0", "10.0.0.5"), adapter("eth1", "192.168.1.20"),
                                               adapter("eth2", "172.20.0.3"), adapter("eth3", "172.32.0.1"),
                                               adapter("eth4", "2001:db8::1")};
  EXPECT_EQ(texts(lan_ipv4_addrs(machine)),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "172.20.0.3", "2001:db8::1", "172.32.0.1"}));
}

TEST(LanAddrs, LeavesOutLoopbackLinkLocalUnspecifiedAndDuplicates) {
  const std::vector<AdapterAddress> machine = {
      adapter("lo", "127.0.0.1"),       adapter("lo", "::1"),         adapter("eth0", "169.254.3.3"),
      adapter("eth0", "fe80::1"),       adapter("eth0", "0.0.0.0"),   adapter("eth0", "::"),
      adapter("eth0", "10.0.0.9"),      adapter("eth1", "10.0.0.9"),  adapter("eth1", "fd00::5"),
      adapter("eth1", "100.64.0.1"),    adapter("eth1", "10.0.0.2")};
  EXPECT_EQ(texts(lan_ipv4_addrs(machine)),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.9", "100.64.0.1", "fd00::5"}));
}

TEST(LanAddrs, TenGiveEight) {
  std::vector<AdapterAddress> machine;
  for (int i = 10; i > 0; --i) machine.push_back(adapter("eth0", "10.0.0." + std::to_string(i)));
  const auto got = lan_ipv4_addrs(machine);
  ASSERT_EQ(got.size(), MAX_LAN_ADDRS);
  EXPECT_EQ(got.front().to_string(), "10.0.0.1");
  EXPECT_EQ(got.back().to_string(), "10.0.0.8");
}

TEST(LanAddrs, VirtualAdaptersOnlyWhenNothingElse) {
  const std::vector<AdapterAddress> with_physical = {adapter("docker0", "172.17.0.1"), adapter("eth0", "10.0.0.5")};
  EXPECT_EQ(texts(lan_ipv4_addrs(with_physical)), (std::vector<std::string>{"10.0.0.5"}));
  // The loopback adapter is not virtual, but it has no address to offer, so it must not stop the
  // virtual one from being used.
  const std::vector<AdapterAddress> only_virtual = {adapter("lo", "127.0.0.1"), adapter("vEthernet (WSL)", "172.29.0.1")};
  EXPECT_EQ(texts(lan_ipv4_addrs(only_virtual)), (std::vector<std::string>{"172.29.0.1"}));
  EXPECT_TRUE(lan_ipv4_addrs({}).empty());
}

TEST(UsableInterfaces, FlagsAndGroups) {
  const std::vector<AdapterAddress> machine = {adapter("lo", "127.0.0.1", 1),     adapter("docker0", "172.17.0.1", 4),
                                               adapter("eth0", "fe80::1", 2),     adapter("eth0", "10.0.0.5", 2),
                                               adapter("veth9", "169.254.0.9", 5), adapter("wlan0", "0.0.0.0", 3),
                                               adapter("eth0", "2001:db8::5", 2)};
  const auto got = usable_interfaces(machine);
  std::vector<std::string> order;
  for (const auto& i : got) order.push_back(i.name + " " + i.ip.to_string());
  EXPECT_EQ(order, (std::vector<std::string>{"eth0 10.0.0.5", "wlan0 0.0.0.0", "eth0 2001:db8::5",
                                             "docker0 172.17.0.1", "lo 127.0.0.1", "eth0 fe80::1",
                                             "veth9 169.254.0.9"}));
  // The last two values are reachable and virtual; the four rows checked cover their four
  // combinations.
  EXPECT_EQ(got[0], (NetInterface{2, "eth0", *IpAddress::parse("10.0.0.5"), true, false}));
  EXPECT_EQ(got[3], (NetInterface{4, "docker0", *IpAddress::parse("172.17.0.1"), true, true}));
  EXPECT_EQ(got[4], (NetInterface{1, "lo", *IpAddress::parse("127.0.0.1"), false, false}));
  EXPECT_EQ(got[6], (NetInterface{5, "veth9", *IpAddress::parse("169.254.0.9"), false, true}));
}

TEST(UsableInterfaces, ThisMachineHasLoopback) {
  const auto got = usable_interfaces();
  const auto lo = std::ranges::find_if(got, [](const NetInterface& i) { return i.ip.to_string() == "127.0.0.1"; });
  ASSERT_NE(lo, got.end());
  EXPECT_FALSE(lo->reachable);
  EXPECT_TRUE(lo->index);
}

}  // namespace
}  // namespace quarn
