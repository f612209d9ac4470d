// Address texts and classes, and the adapter enumeration inside a namespace with a real veth, and
// which interfaces are up there.

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/adapter_state.hpp"
#include "platform/adapters.hpp"
#include "platform/ip_address.hpp"
#include "platform/lan_addresses.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

TEST(IpAddress, ParsesOnlyPlainAddresses) {
  for (std::string_view bad : {"", "10.0.0", "10.0.0.256", "[::1]", "::1%eth0", "10.0.0.1:80", "host", " 10.0.0.1"})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  EXPECT_EQ(IpAddress::parse("10.0.0.1")->to_string(), "10.0.0.1");
  EXPECT_EQ(IpAddress::parse("2001:DB8:0::1")->to_string(), "2001:db8::1");
  EXPECT_EQ(IpAddress::parse("::ffff:1.2.3.4")->to_string(), "::ffff:1.2.3.4");
}

TEST(IpAddress, Classes) {
  const auto c = [](std::string_view t) { return *IpAddress::parse(t); };
  EXPECT_TRUE(c("127.9.9.9").is_loopback());
  EXPECT_TRUE(c("::1").is_loopback());
  EXPECT_FALSE(c("::2").is_loopback());
  EXPECT_TRUE(c("169.254.0.1").is_link_local());
  EXPECT_TRUE(c("febf::1").is_link_local());
  EXPECT_FALSE(c("fec0::1").is_link_local());
  EXPECT_TRUE(c("0.0.0.0").is_unspecified());
  EXPECT_TRUE(c("::").is_unspecified());
  EXPECT_TRUE(c("::ffff:0.0.0.0").is_v4_mapped());
  EXPECT_FALSE(c("::fffe:1.2.3.4").is_v4_mapped());
  // Natural order: IPv4 first, then bytes.
  EXPECT_LT(c("255.255.255.255"), c("::"));
  EXPECT_LT(c("10.0.0.2"), c("10.0.0.10"));
}

TEST(Adapters, EnumeratesANamespacesVeth) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces ns;
  const auto a = ns.add("a");
  const auto b = ns.add("b");
  const auto [dev_a, dev_b] = ns.link(a, "10.99.7.1/24", b, "10.99.7.2/24");
  const auto seen = on_sandboxed_thread([&] { return enter_netns(a); }, [] { return platform::enumerate_adapter_addresses(); });
  const auto veth = std::ranges::find_if(seen, [&](const platform::AdapterAddress& x) { return x.name == dev_a; });
  ASSERT_NE(veth, seen.end());
  EXPECT_EQ(veth->ip.to_string(), "10.99.7.1");
  ASSERT_TRUE(veth->index);
  // The namespace holds its loopback and the veth only: the host's interfaces stay outside.
  for (const auto& x : seen) EXPECT_TRUE(x.name == dev_a || x.name == "lo") << x.name;
}

// A link taken down keeps its IPv4 address in the system's list; the interface records mark it.
TEST(Adapters, MarksTheInterfacesThatAreDown) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces ns;
  const auto a = ns.add("a");
  const auto b = ns.add("b");
  const auto [dev_a, dev_b] = ns.link(a, "10.99.8.1/24", b, "10.99.8.2/24");
  // A second veth pair inside the namespace, never set up.
  ASSERT_EQ(ns.exec(a, {"ip", "link", "add", "qdown0", "type", "veth", "peer", "name", "qdown1"}).exit_code, 0);
  ASSERT_EQ(ns.exec(a, {"ip", "addr", "add", "10.99.9.1/24", "dev", "qdown0"}).exit_code, 0);
  const auto seen = on_sandboxed_thread([&] { return enter_netns(a); }, [] { return usable_interfaces(); });
  const auto find = [&](const std::string& name) {
    return std::ranges::find_if(seen, [&](const NetInterface& x) { return x.name == name && x.ip.is_v4(); });
  };
  ASSERT_NE(find("qdown0"), seen.end());
  EXPECT_EQ(find("qdown0")->ip.to_string(), "10.99.9.1");
  EXPECT_FALSE(find("qdown0")->up);
  ASSERT_NE(find(dev_a), seen.end());
  EXPECT_TRUE(find(dev_a)->up);
  ASSERT_NE(find("lo"), seen.end());
  EXPECT_TRUE(find("lo")->up);
  const auto down = on_sandboxed_thread([&] { return enter_netns(a); }, [] { return platform::down_adapter_names(); });
  EXPECT_EQ(down, (std::set<std::string>{"qdown0", "qdown1"}));
  // A described machine's interfaces count as up.
  EXPECT_TRUE(usable_interfaces({platform::AdapterAddress{"qdown0", 3, *IpAddress::parse("10.99.9.1")}}).front().up);
}

}  // namespace
}  // namespace quarn
