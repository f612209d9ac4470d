// Many pairings in a row over the QUIC path between two peers of one machine: both peers in one
// namespace (what two programs on one computer see: loopback and the machine's own addresses),
// and two namespaces joined by a veth pair. Every pairing must find the direct path; the routes
// taken are counted, so a miss shows as a relayed or failed pairing among them.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <thread>

#include "nat/quic_path.hpp"
#include "nat/route.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/quic_path_support.hpp"
#include "nat/tests/relay_support.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::relay;
using namespace testing::ice;
using namespace testing::quic_path;
using testing::ScopedEnv;

constexpr int PAIRINGS = 50;

struct QuicPathPairing : HubFixture {
  Pair ids;
  std::unique_ptr<testing::NetNamespaces> net;

  void SetUp() override {
    if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  }

  static void must(const testing::CommandResult& r) { ASSERT_EQ(r.exit_code, 0) << r.output; }

  // One namespace holding both peers: loopback and one more interface with an IPv4 and an IPv6
  // address (and the link-local one the kernel adds), as on an ordinary computer. The interface is
  // one end of a veth pair whose other end stays in the namespace too, without addresses.
  std::pair<std::string, std::string> one_machine() {
    net = std::make_unique<testing::NetNamespaces>();
    const std::string ns = net->add("pm");
    must(net->exec(ns, {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}));
    must(net->exec(ns, {"ip", "addr", "add", "10.99.91.2/24", "dev", "lan0"}));
    must(net->exec(ns, {"ip", "-6", "addr", "add", "fd00:99:91::2/64", "dev", "lan0", "nodad"}));
    must(net->exec(ns, {"ip", "link", "set", "lan1", "up"}));
    must(net->exec(ns, {"ip", "link", "set", "lan0", "up"}));
    // ICE agents offer only running interfaces: wait for the pair's carrier.
    for (int i = 0; i < 200; ++i) {
      auto shown = net->exec(ns, {"ip", "-br", "link", "show", "lan0"});
      if (shown.output.find("UP") != std::string::npos && shown.output.find("LOWERLAYERDOWN") == std::string::npos)
        break;
      std::this_thread::sleep_for(100ms);
    }
    return {ns, ns};
  }

  std::pair<std::string, std::string> two_namespaces() {
    net = std::make_unique<testing::NetNamespaces>();
    const std::string a = net->add("pa"), b = net->add("pb");
    net->link(a, "10.99.92.1/24", b, "10.99.92.2/24");
    return {a, b};
  }

  // One pairing: both sides' routes ("quic-direct", "quic-relay", …), or the error text.
  std::pair<std::string, std::string> pair_once(const std::string& code, const std::string& ns_s,
                                                const std::string& ns_v) {
    auto r = room(code);
    QuicPathInput s_in, v_in;
    s_in.client = r.join(Role::Sender);
    v_in.client = r.join(Role::Receiver);
    EXPECT_TRUE(hub.wait_for_joins(2));
    s_in.identity = ids.sender;
    v_in.identity = ids.receiver;
    // The lines outlive the pairing: tasks it leaves running may still report.
    auto s_lines = std::make_shared<Lines>(), v_lines = std::make_shared<Lines>();
    auto seams = [](const std::string& ns, const std::shared_ptr<Lines>& lines) {
      QuicPathSeams out;
      out.ice.agent_thread_setup = inside(ns);
      out.ice.report = [lines](const std::string& l) { lines->sink()(l); };
      out.place = inside(ns);
      return out;
    };
    auto sf = testing::start(rt, connect_quic_path(rt.executor(), std::move(s_in), seams(ns_s, s_lines)));
    auto vf = testing::start(rt, connect_quic_path(rt.executor(), std::move(v_in), seams(ns_v, v_lines)));
    auto so = testing::finish(sf, 120s);
    auto vo = testing::finish(vf, 120s);
    auto label = [](const Result<EstablishedSession>& o) {
      return o ? std::string(route_label(*o)) : "failed: " + o.error().message;
    };
    // Every line of a pairing whose path was not direct, to see where it went astray.
    auto note = [](const Result<EstablishedSession>& o, Lines& lines, const char* side) {
      if (o && route_label(*o).starts_with("quic-direct")) return;
      std::cerr << side << ":\n";
      for (const auto& l : lines.all()) std::cerr << "    " << l;
    };
    std::pair<std::string, std::string> routes{label(so), label(vo)};
    note(so, *s_lines, "sender");
    note(vo, *v_lines, "receiver");
    if (so && vo) testing::quic_path::close_both(rt, *so, *vo, 60s);
    return routes;
  }

  void pair_many(const std::string& name, const std::string& ns_s, const std::string& ns_v) {
    // A STUN server that is not there: gathering finds host candidates only, and nothing leaves.
    ScopedEnv stun("QUARN_STUN_URL", "stun:127.0.0.1:9");
    std::map<std::string, int> sender_routes, receiver_routes;
    for (int i = 0; i < PAIRINGS; ++i) {
      auto [s, v] = pair_once(fmt::format("{}-{}", name, i), ns_s, ns_v);
      ++sender_routes[s];
      ++receiver_routes[v];
    }
    // Direct over IPv4 or IPv6, whichever pair the agents chose.
    auto direct = [](const std::map<std::string, int>& routes) {
      int n = 0;
      for (const auto& [route, count] : routes) n += route.starts_with("quic-direct") ? count : 0;
      return n;
    };
    auto shown = [](const std::map<std::string, int>& routes) {
      std::string out;
      for (const auto& [route, count] : routes) out += fmt::format("\n  {} x {}", count, route);
      return out;
    };
    EXPECT_EQ(direct(sender_routes), PAIRINGS) << "sender's routes:" << shown(sender_routes);
    EXPECT_EQ(direct(receiver_routes), PAIRINGS) << "receiver's routes:" << shown(receiver_routes);
  }
};

TEST_F(QuicPathPairing, TwoPeersOfOneMachineGoDirectEveryTime) {
  auto [s, v] = one_machine();
  ASSERT_FALSE(HasFatalFailure());
  pair_many("pm", s, v);
}

TEST_F(QuicPathPairing, PeersInTwoNamespacesGoDirectEveryTime) {
  auto [s, v] = two_namespaces();
  pair_many("pn", s, v);
}

}  // namespace
}  // namespace quarn
