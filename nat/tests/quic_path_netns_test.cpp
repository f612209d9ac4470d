// The QUIC path end to end between two peers in network namespaces: ICE (with coturn for STUN and
// TURN where the shape has it) through the stub hub, QUIC over the ICE link, and the extra subflows
// over the namespaces' own UDP. Nothing leaves the namespaces the tests create.

#include <gtest/gtest.h>

#include "nat/connect_env.hpp"
#include "nat/quic_path.hpp"
#include "nat/route.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/quic_path_support.hpp"
#include "nat/tests/relay_support.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::relay;
using namespace testing::ice;
using namespace testing::quic_path;
using testing::eventually;
using testing::ScopedEnv;

struct Peer {
  std::string ns;
  ConnectOptions options;
  Lines lines;
  std::promise<void> task_done;
};

struct QuicPathNetns : HubFixture {
  Pair ids;
  std::unique_ptr<testing::NetNamespaces> bare;  // shapes without the router and coturn
  std::unique_ptr<IceNet> net;
  std::unique_ptr<testing::Coturn> turn;
  std::string stun;
  QuicPathTiming timing = roomy();

  // Longer extra-subflow limits than the code's own 3 s: a loaded machine can take that long for
  // one handshake under the sanitizers. Tests that expect nothing shorten them again.
  static QuicPathTiming roomy() {
    QuicPathTiming t;
    t.subflow_limit = 10s;
    t.multiconnect_wait = 10s;
    return t;
  }

  void SetUp() override {
    if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!testing::have_program("turnserver") || !testing::have_program("nft")) GTEST_SKIP() << "coturn or nft missing";
  }

  void routed() {
    net = std::make_unique<IceNet>(Shape::Routed);
    turn = std::make_unique<testing::Coturn>(net->s, std::string(SERVER_IP), std::string("quarn-test-secret"));
    ASSERT_TRUE(turn->ok()) << turn->error();
    stun = fmt::format("stun:{}:{}", SERVER_IP, turn->port());
  }

  std::pair<Result<EstablishedSession>, Result<EstablishedSession>> connect(const std::string& code, Peer& s, Peer& v) {
    ScopedEnv stun_env("QUARN_STUN_URL", stun.c_str());
    auto r = room(code);
    QuicPathInput s_in, v_in;
    s_in.client = r.join(Role::Sender);
    v_in.client = r.join(Role::Receiver);
    EXPECT_TRUE(hub.wait_for_joins(2));
    s_in.identity = ids.sender;
    v_in.identity = ids.receiver;
    s_in.options = s.options;
    v_in.options = v.options;
    auto seams = [&](Peer& p) {
      QuicPathSeams out;
      out.timing = timing;
      out.ice.agent_thread_setup = inside(p.ns);
      out.ice.report = p.lines.sink();
      out.place = inside(p.ns);
      out.subflow_task_done = [&p] { p.task_done.set_value(); };
      return out;
    };
    auto sf = testing::start(rt, connect_quic_path(rt.executor(), std::move(s_in), seams(s)));
    auto vf = testing::start(rt, connect_quic_path(rt.executor(), std::move(v_in), seams(v)));
    auto so = testing::finish(sf, 90s);
    auto vo = testing::finish(vf, 90s);
    return {std::move(so), std::move(vo)};
  }

  // Lines of one mechanism only (the ICE connect writes its own).
  static std::vector<std::string> lines_of(Peer& p, std::string_view tag) {
    std::vector<std::string> out;
    for (auto& l : p.lines.all())
      if (l.starts_with(tag)) out.push_back(l);
    return out;
  }
  static void wait_done(Peer& p) { ASSERT_EQ(p.task_done.get_future().wait_for(60s), std::future_status::ready); }

  void close_both(const EstablishedSession& s, const EstablishedSession& v) { testing::quic_path::close_both(rt, s, v, 60s); }
};

TEST_F(QuicPathNetns, DirectPathUpgradesToARealUdpSubflow) {
  routed();
  Peer s{net->a, {}, {}, {}}, v{net->b, {}, {}, {}};
  auto [so, vo] = connect("np-direct", s, v);
  ASSERT_TRUE(so) << so.error().message;
  ASSERT_TRUE(vo) << vo.error().message;
  EXPECT_EQ(so->sas, vo->sas);
  EXPECT_EQ(so->sas.size(), 8u);
  EXPECT_EQ(route_label(*so), "quic-direct");
  EXPECT_EQ(route_label(*vo), "quic-direct");
  EXPECT_EQ(so->ipv6, PathIpv6::No);
  EXPECT_FALSE(so->relayed || so->turn);

  wait_done(s);
  wait_done(v);
  EXPECT_EQ(lines_of(s, "[direct-upgrade]"), std::vector<std::string>{std::string(UPGRADE_BONDED_LINE)});
  EXPECT_EQ(lines_of(v, "[direct-upgrade]"), std::vector<std::string>{std::string(UPGRADE_ACCEPTED_LINE)});
  auto slots = testing::run(rt, move_streams(*so->conn, *vo->conn, 3, 512 * 1024), 60s);
  EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1, 1}));
  auto flows = so->conn->subflows();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].label, SENDER_IP);
  EXPECT_EQ(flows[1].label, UPGRADE_SUBFLOW_LABEL);
  EXPECT_GT(flows[1].bytes_sent, 0u);
  close_both(*so, *vo);
}

TEST_F(QuicPathNetns, BlockedSubflowPortLeavesTheIcePathAlone) {
  routed();
  ScopedEnv port("QUARN_MC_UDP_PORT", "4000");
  IceNet::must(net->net.exec(net->s, {"nft", "add table inet sub; add chain inet sub through { type filter hook forward "
                                            "priority 0; }; add rule inet sub through udp dport 4000 drop"}));
  timing.subflow_limit = 500ms;
  Peer s{net->a, {}, {}, {}}, v{net->b, {}, {}, {}};
  auto [so, vo] = connect("np-blocked", s, v);
  ASSERT_TRUE(so) << so.error().message;
  ASSERT_TRUE(vo) << vo.error().message;
  wait_done(s);
  wait_done(v);
  EXPECT_TRUE(lines_of(s, "[direct-upgrade]").empty());
  EXPECT_TRUE(lines_of(v, "[direct-upgrade]").empty());
  EXPECT_EQ(so->conn->subflow_count(), 1u);
  EXPECT_EQ(vo->conn->subflow_count(), 1u);
  auto slots = testing::run(rt, move_streams(*so->conn, *vo->conn, 2, 512 * 1024), 60s);
  EXPECT_EQ(slots, (std::vector<std::size_t>{0, 0}));
  close_both(*so, *vo);
}

TEST_F(QuicPathNetns, ForcedTurnIsNeverBonded) {
  routed();
  Peer s{net->a, {}, {}, {}}, v{net->b, {}, {}, {}};
  ScopedEnv url("QUARN_TURN_URL", turn->url().c_str());
  ScopedEnv secret("QUARN_TURN_SECRET", turn->secret().c_str());
  const std::vector<TurnServer> servers = turn_from_env();
  s.options.force_turn = v.options.force_turn = true;
  s.options.turn_servers = v.options.turn_servers = servers;
  auto [so, vo] = connect("np-turn", s, v);
  ASSERT_TRUE(so) << so.error().message;
  ASSERT_TRUE(vo) << vo.error().message;
  EXPECT_EQ(route_label(*so), "quic-turn");
  EXPECT_EQ(route_label(*vo), "quic-turn");
  EXPECT_EQ(so->ipv6, PathIpv6::None);
  EXPECT_TRUE(so->relayed && so->turn);
  EXPECT_TRUE(so->conn->subflows().empty());  // a single connection
  auto slots = testing::run(rt, move_streams(*so->conn, *vo->conn, 1, 512 * 1024), 60s);
  EXPECT_EQ(slots.size(), 1u);
  close_both(*so, *vo);
}

// Two namespaces joined by one veth pair carrying IPv6 only.
TEST_F(QuicPathNetns, Ipv6OnlyLinkIsDirectV6) {
  bare = std::make_unique<testing::NetNamespaces>();
  const std::string a = bare->add("6a"), b = bare->add("6b");
  for (const auto& ns : {a, b})
    for (const char* conf : {"net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"})
      IceNet::must(bare->exec(ns, {"sysctl", "-qw", conf}));
  auto [if_a, if_b] = bare->link(a, "fd99:6::1/64", b, "fd99:6::2/64");
  // The agents list only addresses that are up and usable.
  for (auto [ns, dev] : {std::pair{a, if_a}, std::pair{b, if_b}}) {
    EXPECT_TRUE(eventually([&] {
      const auto shown = bare->exec(ns, {"ip", "-6", "addr", "show", "dev", dev, "scope", "global"}).output;
      return shown.find("fd99:6::") != std::string::npos && shown.find("tentative") == std::string::npos;
    })) << ns;
  }
  stun = "stun:[fd99:6::2]:3478";  // nothing answers there; host candidates suffice
  Peer s{a, {}, {}, {}}, v{b, {}, {}, {}};
  s.options.no_fallback = v.options.no_fallback = true;
  auto [so, vo] = connect("np-v6", s, v);
  for (auto& l : s.lines.all()) std::cerr << "sender: " << l;
  for (auto& l : v.lines.all()) std::cerr << "receiver: " << l;
  ASSERT_TRUE(so) << so.error().message;
  ASSERT_TRUE(vo) << vo.error().message;
  EXPECT_EQ(route_label(*so), "quic-direct-v6");
  EXPECT_EQ(route_label(*vo), "quic-direct-v6");
  EXPECT_EQ(so->ipv6, PathIpv6::Yes);
  wait_done(s);
  wait_done(v);
  auto slots = testing::run(rt, move_streams(*so->conn, *vo->conn, 2, 256 * 1024), 60s);
  EXPECT_EQ(slots.size(), 2u);
  close_both(*so, *vo);
}

// Two veth pairs between the peers: 10.99.(91+i).1 for the sender, .2 for the receiver.
struct Multiconnect : QuicPathNetns {
  std::string a, b;
  std::vector<std::string> if_a;
  void two_paths() {
    bare = std::make_unique<testing::NetNamespaces>();
    a = bare->add("ma");
    b = bare->add("mb");
    for (int i = 0; i < 2; ++i) {
      auto [in_a, in_b] = bare->link(a, fmt::format("10.99.{}.1/24", 91 + i), b, fmt::format("10.99.{}.2/24", 91 + i));
      if_a.push_back(in_a);
    }
    stun = "stun:10.99.91.2:3478";  // nothing answers there; host candidates suffice
  }
};

// ICE may pick the pair on either link; the extra subflow dials the listener's address on that link
// from the other one, and the listener's any-address socket answers from the address dialled.
TEST_F(Multiconnect, DialerBondsTheOtherInterface) {
  two_paths();
  Peer s{a, {}, {}, {}}, v{b, {}, {}, {}};
  s.options.multiconnect = v.options.multiconnect = true;
  auto [so, vo] = connect("np-multi", s, v);
  ASSERT_TRUE(so) << so.error().message;
  ASSERT_TRUE(vo) << vo.error().message;
  EXPECT_TRUE(so->multiconnect);
  wait_done(s);
  wait_done(v);
  EXPECT_EQ(lines_of(s, "[multiconnect]"),
            std::vector<std::string>{"[multiconnect] QUIC bonded 1 extra subflow(s) (dialer)\n"});
  // The listener expected both advertised interfaces; one of them carries the primary subflow.
  EXPECT_EQ(lines_of(v, "[multiconnect]"),
            std::vector<std::string>{"[multiconnect] QUIC bonded 1 extra subflow(s) (listener)\n"});
  EXPECT_TRUE(lines_of(s, "[direct-upgrade]").empty());
  auto flows = so->conn->subflows();
  ASSERT_EQ(flows.size(), 2u);
  // The primary runs on one veth; the extra subflow is labelled with the other's name.
  const bool primary_on_first = flows[0].label == "10.99.91.1";
  EXPECT_TRUE(primary_on_first || flows[0].label == "10.99.92.1") << flows[0].label;
  EXPECT_EQ(flows[1].label, if_a[primary_on_first ? 1 : 0]);
  auto slots = testing::run(rt, move_streams(*so->conn, *vo->conn, 3, 256 * 1024), 60s);
  EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1, 1}));
  close_both(*so, *vo);
}

TEST_F(Multiconnect, DialerWhoseExtraDialsFailReturnsOneSubflow) {
  two_paths();
  ScopedEnv port("QUARN_MC_UDP_PORT", "4000");
  IceNet::must(bare->exec(b, {"nft", "add table inet sub; add chain inet sub in { type filter hook input "
                                     "priority 0; }; add rule inet sub in udp dport 4000 drop"}));
  timing.subflow_limit = 500ms;
  timing.multiconnect_wait = 100ms;
  Peer s{a, {}, {}, {}}, v{b, {}, {}, {}};
  s.options.multiconnect = v.options.multiconnect = true;
  auto [so, vo] = connect("np-multi-fail", s, v);
  ASSERT_TRUE(so) << so.error().message;
  ASSERT_TRUE(vo) << vo.error().message;
  EXPECT_EQ(so->conn->subflows().size(), 1u);  // a bond of one
  wait_done(s);
  wait_done(v);
  EXPECT_TRUE(lines_of(s, "[multiconnect]").empty());
  EXPECT_TRUE(lines_of(v, "[multiconnect]").empty());
  EXPECT_EQ(so->conn->subflow_count(), 1u);
  auto slots = testing::run(rt, move_streams(*so->conn, *vo->conn, 1, 256 * 1024), 60s);
  EXPECT_EQ(slots.size(), 1u);
  close_both(*so, *vo);
}

}  // namespace
}  // namespace quarn
