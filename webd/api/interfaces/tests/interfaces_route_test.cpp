// The interfaces route: the page's groups and name rules on described machines, the reply's form,
// and the real enumeration inside a network namespace with a veth pair and bridges, served by the
// in-process daemon started there.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "webd/api/interfaces/interfaces_route.hpp"

namespace quarn::webd {
namespace {

using platform::AdapterAddress;

// The parse result is dereferenced unchecked, so `ip` must be a valid address literal. Without an
// index the adapter stands for one the system gives none.
AdapterAddress adapter(std::string name, const char* ip, std::optional<std::uint32_t> index = std::nullopt) {
  return {std::move(name), index, *IpAddress::parse(ip)};
}

// Flattens each entry to one string, with a flag written only when it is set, so a single vector
// comparison covers names, addresses, flags and order.
std::vector<std::string> listed(const std::vector<NetInterface>& got) {
  std::vector<std::string> out;
  for (const auto& i : got)
    out.push_back(i.name + " " + i.ip.to_string() + (i.reachable ? " reachable" : "") + (i.is_virtual ? " virtual" : ""));
  return out;
}

TEST(PageInterfaces, GroupsAndNameRules) {
  // The groups are deliberately interleaved here. Ethernet's two addresses are third and tenth
  // with Bridge sixth, and they must come out in that order, not gathered by adapter. VETH9 has a
  // virtual adapter's name, but its fe80 address removes it first.
  const std::vector<AdapterAddress> machine = {
      adapter("Loopback Pseudo-Interface 1", "127.0.0.1", 1),
      adapter("vEthernet (Default Switch)", "172.22.0.1", 9),
      adapter("Ethernet", "192.168.1.20", 4),
      adapter("Loopback Pseudo-Interface 1", "::1", 1),
      adapter("docker0", "fe90::1", 5),
      adapter("Bridge", "10.1.0.2", 6),
      adapter("br-0f3a", "172.18.0.1", 7),
      // Only self-assigned addresses: nothing of this adapter is listed.
      adapter("Wi-Fi", "169.254.10.3", 8),
      adapter("Wi-Fi", "fe80::1234", 8),
      adapter("Ethernet", "2001:db8::20", 4),
      adapter("VETH9", "fe80::9", 10),
  };
  EXPECT_EQ(listed(page_interfaces(machine)),
            (std::vector<std::string>{
                "Ethernet 192.168.1.20 reachable",
                "Bridge 10.1.0.2 reachable",
                "Ethernet 2001:db8::20 reachable",
                "vEthernet (Default Switch) 172.22.0.1 reachable virtual",
                "br-0f3a 172.18.0.1 reachable virtual",
                "Loopback Pseudo-Interface 1 127.0.0.1",
                "Loopback Pseudo-Interface 1 ::1",
                // Link-local beyond fe80::/16 is listed, but reaches nothing.
                "docker0 fe90::1 virtual",
            }));
  EXPECT_TRUE(page_interfaces({}).empty());
}

TEST(PageInterfaces, ReplyForm) {
  // The address is written out in full to show that the reply compresses it, and lo has no index
  // so that the null form is covered.
  const auto body = interfaces_body(page_interfaces({
      adapter("eth0", "2001:0db8:0000:0000:0000:0000:0000:0001", 2),
      adapter("lo", "127.0.0.1"),
  }));
  EXPECT_EQ(json::to_string(body),
            R"({"interfaces":[{"index":2,"ip":"2001:db8::1","name":"eth0","reachable":true,"virtual":false},)"
            R"({"index":null,"ip":"127.0.0.1","name":"lo","reachable":false,"virtual":false}]})");
  // No interfaces still gives an array, so a reader of the reply can loop over it without a null
  // check.
  EXPECT_EQ(json::to_string(interfaces_body({})), R"({"interfaces":[]})");
}

TEST(InterfacesRoute, ANamespacesAdaptersThroughTheRoute) {
  using namespace quarn::testing;
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces ns;
  const auto a = ns.add("ifa");
  const auto b = ns.add("ifb");
  const auto [dev, peer] = ns.link(a, "10.99.31.1/24", b, "10.99.31.2/24");
  // The order matters: a link must exist before it can take an address or be set up. `nodad` skips
  // duplicate address detection, so the IPv6 address is usable at once instead of staying
  // tentative while the daemon enumerates. Both veth ends are set up because one end has no
  // carrier while its peer is down.
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "addr", "add", "2001:db8:31::1/64", "dev", dev, "nodad"},
      {"ip", "link", "add", "veth-wd7a", "type", "veth", "peer", "name", "veth-wd7b"},
      {"ip", "addr", "add", "10.99.32.1/24", "dev", "veth-wd7a"},
      {"ip", "link", "set", "veth-wd7a", "up"},
      {"ip", "link", "set", "veth-wd7b", "up"},
      {"ip", "link", "add", "br-wd7", "type", "bridge"},
      {"ip", "addr", "add", "10.99.33.1/24", "dev", "br-wd7"},
      {"ip", "addr", "add", "169.254.33.1/16", "dev", "br-wd7"},
      {"ip", "link", "set", "br-wd7", "up"},
      {"ip", "link", "add", "Bridge1", "type", "bridge"},
      {"ip", "addr", "add", "10.99.34.1/24", "dev", "Bridge1"},
      {"ip", "link", "set", "Bridge1", "up"},
  };
  for (const auto& argv : setup) {
    const auto r = ns.exec(a, argv);
    // The message indexes up to argv[3], so every command in the setup needs at least four words.
    ASSERT_EQ(r.exit_code, 0) << argv[1] << " " << argv[2] << " " << argv[3] << ": " << r.output;
  }

  // The daemon and its client both start on a thread inside the namespace, so the daemon's threads
  // live there too.
  const auto reply = on_sandboxed_thread([&] { return enter_netns(a); }, [] {
    // The daemon lives only inside this lambda, so it is also torn down on the sandboxed thread,
    // after the reply has been fetched.
    InProcessDaemon daemon;
    return daemon.serving() ? daemon.client().get("/api/interfaces") : DaemonReply{};
  });
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto parsed = json::parse(reply.body);
  ASSERT_TRUE(parsed) << reply.body;
  std::vector<std::string> got;
  int last_group = 0;
  for (const auto& v : *parsed->as_object()->find("interfaces")->as_array()) {
    const json::Object& o = *v.as_object();
    const bool reachable = *o.find("reachable")->as_bool();
    const bool is_virtual = *o.find("virtual")->as_bool();
    // Numbers the groups in their listed order: reachable physical 0, reachable virtual 1,
    // unreachable physical 2, unreachable virtual 3. A reachable entry after lo would go from 2
    // back to 0 or 1 and fail the check below, while equal neighbours pass.
    const int group = (reachable ? 0 : 2) + (is_virtual ? 1 : 0);
    EXPECT_GE(group, last_group) << reply.body;
    last_group = group;
    EXPECT_TRUE(o.find("index")->is_number()) << reply.body;
    got.push_back(*o.find("name")->as_string() + " " + *o.find("ip")->as_string() + (reachable ? " reachable" : "") +
                  (is_virtual ? " virtual" : ""));
  }
  // Both bridges are of the same kind, yet only br-wd7 is expected as virtual: the name decides,
  // not the link type. veth-wd7b is given no address by the setup, so it has no entry.
  std::vector<std::string> want = {
      dev + " 10.99.31.1 reachable",
      "Bridge1 10.99.34.1 reachable",
      dev + " 2001:db8:31::1 reachable",
      "veth-wd7a 10.99.32.1 reachable virtual",
      "br-wd7 10.99.33.1 reachable virtual",
      "lo 127.0.0.1",
      "lo ::1",
  };
  // The order inside a group is the system's and not fixed by this test, so both lists are sorted
  // before comparing. The group order was already checked in the loop, and a missing, extra or
  // doubled entry still fails.
  std::ranges::sort(want);
  std::ranges::sort(got);
  // The kernel's own link-local IPv6 addresses and the bridge's 169.254 address are left out.
  EXPECT_EQ(got, want) << reply.body;
}

}  // namespace
}  // namespace quarn::webd
