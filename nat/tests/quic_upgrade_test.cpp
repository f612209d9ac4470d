// The bonding decision and the extra subflows on loopback: the ICE connect is replaced by crossed
// in-memory links that report a direct pair on 127.0.0.1, and the two peers' adverts (the subflow
// port, the extra paths) pass between the two replacements as they would through the offers. The
// extra subflows then run over real loopback UDP.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "nat/outcome.hpp"
#include "nat/quic_path.hpp"
#include "nat/route.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/link_support.hpp"
#include "nat/tests/quic_path_support.hpp"
#include "nat/tests/relay_support.hpp"
#include "transport/quic_conn.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::relay;
using namespace testing::quic_path;
using testing::eventually;
using testing::ScopedEnv;

using Adverts = detail::AsyncQueue<IceConnectInput>;
using Tweak = std::function<void(IceConnectResult&)>;

struct Side {
  std::shared_ptr<Adverts> inbox = Adverts::create();
  std::shared_ptr<testing::ScriptedLink> link;
  testing::ice::Lines lines;
  std::promise<void> task_done;
  std::optional<IceConnectInput> sent;  // what this side advertised
};

struct LoopbackUpgrade : HubFixture {
  Pair ids;
  Side sender, receiver;
  std::chrono::milliseconds limit = 20s;  // never reached on loopback unless a test blocks the path

  void SetUp() override { std::tie(sender.link, receiver.link) = testing::crossed_links(); }
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return sender.link.use_count() == 1 && receiver.link.use_count() == 1; }));
    HubFixture::TearDown();
  }

  // This side's replacement for ice_connect: hands its advert to the peer, takes the peer's.
  QuicPathSeams seams_for(Side& me, Side& peer, Tweak tweak = {}) {
    QuicPathSeams s;
    s.timing.subflow_limit = limit;
    s.ice.report = me.lines.sink();
    s.subflow_task_done = [&me] { me.task_done.set_value(); };
    auto link = me.link;
    Side* mine = &me;
    auto theirs = peer.inbox;
    s.ice_connect = [mine, link, theirs, tweak](asio::any_io_executor, IceConnectInput in,
                                               IceConnectSeams) -> asio::awaitable<Result<IceConnectResult>> {
      in.client.reset();  // only the adverts matter here
      mine->sent = in;
      theirs->push(in);
      auto got = co_await take_until(mine->inbox, std::chrono::steady_clock::now() + 60s);
      if (!got) co_return fail(ErrorKind::Other, "test: no advert from the peer");
      IceConnectResult r;
      r.link = link;
      r.peer_fingerprint = got->local_fingerprint;
      r.security_code = "76543210";
      r.relay_limited = std::make_shared<std::atomic<bool>>(false);
      r.peer_address = *SocketAddress::parse("127.0.0.1", 9);
      r.local_address = *SocketAddress::parse("127.0.0.1", 9);
      r.peer_mc_udp_port = got->mc_udp_port;
      r.peer_mc_paths = got->mc_paths;
      if (tweak) tweak(r);
      co_return r;
    };
    return s;
  }

  std::pair<Result<EstablishedSession>, Result<EstablishedSession>> connect(const std::string& code, Tweak s_tweak = {},
                                                                            Tweak v_tweak = {}) {
    auto r = room(code);
    QuicPathInput s_in, v_in;
    s_in.client = r.join(Role::Sender);
    v_in.client = r.join(Role::Receiver);
    s_in.identity = ids.sender;
    v_in.identity = ids.receiver;
    auto sf = testing::start(rt, connect_quic_path(rt.executor(), s_in, seams_for(sender, receiver, s_tweak)));
    auto vf = testing::start(rt, connect_quic_path(rt.executor(), v_in, seams_for(receiver, sender, v_tweak)));
    auto s = testing::finish(sf, 60s);
    auto v = testing::finish(vf, 60s);
    return {std::move(s), std::move(v)};
  }

  static bool is_bond(const DataConn& c) { return dynamic_cast<const BondedQuicConn*>(&c) != nullptr; }

  void close_both(const EstablishedSession& s, const EstablishedSession& v) { testing::quic_path::close_both(rt, s, v); }
  static void wait_done(Side& side) {
    ASSERT_EQ(side.task_done.get_future().wait_for(60s), std::future_status::ready);
  }
};

TEST_F(LoopbackUpgrade, SenderBondGainsARealUdpSubflowThatCarriesData) {
  auto [s, v] = connect("up-ok");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(s->sas, v->sas);
  EXPECT_EQ(route_label(*s), "quic-direct");
  EXPECT_EQ(s->ipv6, PathIpv6::No);
  ASSERT_TRUE(sender.sent && receiver.sent);
  EXPECT_EQ(sender.sent->mc_paths, 1);
  EXPECT_EQ(sender.sent->mc_udp_port, 0);
  EXPECT_NE(receiver.sent->mc_udp_port, 0);
  EXPECT_EQ(receiver.sent->mc_paths, 0);
  ASSERT_TRUE(is_bond(*s->conn) && is_bond(*v->conn));

  wait_done(sender);
  wait_done(receiver);
  EXPECT_EQ(sender.lines.all(), std::vector<std::string>{std::string(UPGRADE_BONDED_LINE)});
  EXPECT_EQ(receiver.lines.all(), std::vector<std::string>{std::string(UPGRADE_ACCEPTED_LINE)});
  // Nobody asked for the upgrade: both lines are details, for a verbose run only.
  EXPECT_EQ(sender.lines.all_levels(), std::vector<LineLevel>{LineLevel::Detail});
  EXPECT_EQ(receiver.lines.all_levels(), std::vector<LineLevel>{LineLevel::Detail});
  EXPECT_EQ(s->conn->subflow_count(), 2u);
  EXPECT_EQ(v->conn->subflow_count(), 2u);

  // The control stream stays on the ICE subflow; the next goes over the real UDP one.
  auto slots = testing::run(rt, move_streams(*s->conn, *v->conn, 3, 256 * 1024), 60s);
  EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1, 1}));
  auto flows = s->conn->subflows();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].label, "127.0.0.1");
  EXPECT_EQ(flows[1].label, UPGRADE_SUBFLOW_LABEL);
  EXPECT_GT(flows[1].bytes_sent, 0u);
  close_both(*s, *v);
}

TEST_F(LoopbackUpgrade, OffAdvertisesNoPortAndKeepsSingleConnections) {
  ScopedEnv off("QUARN_QUIC_DIRECT_UPGRADE", " Off ");
  auto [s, v] = connect("up-off");
  ASSERT_TRUE(s && v);
  EXPECT_EQ(receiver.sent->mc_udp_port, 0);
  EXPECT_EQ(sender.sent->mc_paths, 0);
  EXPECT_FALSE(is_bond(*s->conn) || is_bond(*v->conn));
  EXPECT_TRUE(sender.lines.all().empty() && receiver.lines.all().empty());
  close_both(*s, *v);
}

TEST_F(LoopbackUpgrade, PeerWithoutExtraPathsOrPortKeepsSingleConnections) {
  // The listener hears of no extra paths, the dialer of no port.
  auto no_paths = [](IceConnectResult& r) { r.peer_mc_paths = 0; };
  auto no_port = [](IceConnectResult& r) { r.peer_mc_udp_port = 0; };
  auto [s, v] = connect("up-none", no_port, no_paths);
  ASSERT_TRUE(s && v);
  EXPECT_FALSE(is_bond(*s->conn) || is_bond(*v->conn));
  close_both(*s, *v);
}

TEST_F(LoopbackUpgrade, RelayedPairIsNeverBonded) {
  auto relayed = [](IceConnectResult& r) {
    r.relayed = r.turn = true;
    r.peer_address.reset();
    r.local_address.reset();
  };
  auto [s, v] = connect("up-turn", relayed, relayed);
  ASSERT_TRUE(s && v);
  EXPECT_FALSE(is_bond(*s->conn) || is_bond(*v->conn));
  EXPECT_EQ(route_label(*s), "quic-turn");
  EXPECT_EQ(s->ipv6, PathIpv6::None);
  close_both(*s, *v);
}

TEST_F(LoopbackUpgrade, MappedPeerAddressReportsIpv4AndNativeIpv6Reports1) {
  auto mapped = [](IceConnectResult& r) { r.peer_address = *SocketAddress::parse("::ffff:127.0.0.1", 9); };
  auto native = [](IceConnectResult& r) { r.peer_address = *SocketAddress::parse("::1", 9); };
  ScopedEnv off("QUARN_QUIC_DIRECT_UPGRADE", "0");
  auto [s, v] = connect("up-v6", mapped, native);
  ASSERT_TRUE(s && v);
  EXPECT_EQ(s->ipv6, PathIpv6::No);
  EXPECT_EQ(route_label(*s), "quic-direct");
  EXPECT_EQ(v->ipv6, PathIpv6::Yes);
  EXPECT_EQ(route_label(*v), "quic-direct-v6");
  close_both(*s, *v);
}

TEST_F(LoopbackUpgrade, ListenerThatCannotBindItsSubflowSocketReturnsASingleConnection) {
  // The port is held here, on both families, so the listener's bind fails.
  auto held = bind_subflow_socket(0);
  ASSERT_TRUE(held);
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(held->fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  ScopedEnv fixed("QUARN_MC_UDP_PORT", port.c_str());
  limit = 300ms;
  // The dialer still hears of a port, as if the listener had one.
  auto wants = [&](IceConnectResult& r) { r.peer_mc_udp_port = static_cast<std::uint16_t>(std::stoi(port)); };
  auto [s, v] = connect("up-nobind", wants, {});
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(receiver.sent->mc_udp_port, 0);
  EXPECT_FALSE(is_bond(*v->conn));
  // The sender's dial to the held port goes nowhere: nothing is added or logged.
  wait_done(sender);
  EXPECT_EQ(s->conn->subflow_count(), 1u);
  EXPECT_TRUE(sender.lines.all().empty());
  close_both(*s, *v);
}

TEST_F(LoopbackUpgrade, ClosingTheMainConnectionStopsTheTasksWithoutAdding) {
  // The dialer never hears of the port, so the listener waits for a subflow that does not come.
  auto no_port = [](IceConnectResult& r) { r.peer_mc_udp_port = 0; };
  auto [s, v] = connect("up-close", no_port, {});
  ASSERT_TRUE(s && v);
  ASSERT_TRUE(is_bond(*v->conn));
  v->conn->close(0, {});
  wait_done(receiver);  // well before the 20 s limit of this fixture
  EXPECT_EQ(v->conn->subflow_count(), 1u);
  EXPECT_TRUE(receiver.lines.all().empty());
  close_both(*s, *v);
}

// The accept task alone: three expected, two dialled.
TEST_F(LoopbackUpgrade, ListenerAddsTheSubflowsThatCameTogetherAtTheDeadline) {
  auto scfg = quic_server_config(ids.receiver, ids.sender.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(ids.sender, ids.receiver.fingerprint, build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(scfg && ccfg);
  const LocalInterface loopback{{}, {}, *SocketAddress::parse("127.0.0.1", 0)};
  auto dialer = make_quic_endpoint(rt.executor(), loopback);
  auto sock = bind_udp_on_interface(loopback);
  ASSERT_TRUE(dialer && sock);
  auto extra = prepare_udp_socket(rt.executor(), std::move(*sock), *scfg);
  ASSERT_TRUE(extra);
  // The main connection, between endpoints of its own.
  auto main_dialer = make_quic_endpoint(rt.executor(), loopback);
  auto main_sock = bind_udp_on_interface(loopback);
  ASSERT_TRUE(main_dialer && main_sock);
  auto listening = prepare_udp_socket(rt.executor(), std::move(*main_sock), *scfg);
  ASSERT_TRUE(listening);
  auto [client_main, server_main] = testing::run(
      rt, [&]() -> asio::awaitable<std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>>> {
        auto to = (*listening)->local_address();
        auto c = co_await (*main_dialer)->connect(to, *ccfg);
        auto a = co_await (*listening)->accept();
        co_return std::pair{c ? *c : nullptr, a ? *a : nullptr};
      }());
  ASSERT_TRUE(client_main && server_main);
  auto bond = bond_quic_listener(rt.executor(), {server_main}, {*listening});
  ASSERT_TRUE(bond);

  testing::ice::Lines lines;
  std::promise<void> done;
  ExtraAcceptInput in{*extra, *bond, server_main, 3, false, 2s, lines.sink(), [&] { done.set_value(); }};
  asio::co_spawn(rt.executor(), accept_extra_subflows(std::move(in)), asio::detached);
  std::vector<std::shared_ptr<QuicConnection>> dialled;
  for (int i = 0; i < 2; ++i) {
    auto c = testing::run(rt, [&]() -> asio::awaitable<Result<std::shared_ptr<QuicConnection>>> {
      auto to = (*extra)->local_address();
      co_return co_await (*dialer)->connect(to, *ccfg);
    }());
    ASSERT_TRUE(c) << c.error().message;
    dialled.push_back(*c);
  }
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(lines.all(), std::vector<std::string>{"[multiconnect] QUIC bonded 2 extra subflow(s) (listener)\n"});
  EXPECT_EQ((*bond)->subflow_count(), 3u);
  for (auto& c : dialled) c->close(0, {});
  client_main->close(0, {});
  server_main->close(0, {});
}

// A program that ends while the upgrade's dial waits on a peer that never answers: the runtime goes
// with the dial, its endpoint and the bond it would have joined still held by the dial's tasks.
// Each case runs in a process of its own, so the leak checker at its exit sees only what it left.
TEST(UpgradeTeardownDeathTest, ARuntimeEndingMidDialLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv checked("ASAN_OPTIONS", "detect_leaks=1");
  struct Case {
    const char* name;
    bool close_main;  // the main connection closed first, as at a session's end
  };
  for (const Case c : {Case{"main connection open", false}, Case{"main connection closed", true}}) {
    SCOPED_TRACE(c.name);
    const auto in_child = [close_main = c.close_main] {
      {
        Pair ids;
        auto rt = std::make_unique<Runtime>(2);
        auto scfg = quic_server_config(ids.receiver, ids.sender.fingerprint, build_crypto_provider(CipherPolicy{}));
        auto ccfg = quic_client_config(ids.sender, ids.receiver.fingerprint, build_crypto_provider(CipherPolicy{}));
        const LocalInterface loopback{{}, {}, *SocketAddress::parse("127.0.0.1", 0)};
        auto dialer = make_quic_endpoint(rt->executor(), loopback);
        auto main_sock = bind_udp_on_interface(loopback);
        auto silent = bind_udp_on_interface(loopback);  // takes the dial's packets and answers none
        if (!scfg || !ccfg || !dialer || !main_sock || !silent) std::_Exit(2);
        auto listening = prepare_udp_socket(rt->executor(), std::move(*main_sock), *scfg);
        if (!listening) std::_Exit(2);
        auto [client_main, server_main] = testing::run(
            *rt, [&]() -> asio::awaitable<std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>>> {
              auto to = (*listening)->local_address();
              auto conn = co_await (*dialer)->connect(to, *ccfg);
              auto acc = co_await (*listening)->accept();
              co_return std::pair{conn ? *conn : nullptr, acc ? *acc : nullptr};
            }());
        if (!client_main || !server_main) std::_Exit(2);
        auto bond = bond_quic_dialer({client_main}, {*dialer}, {"127.0.0.1"});
        if (!bond) std::_Exit(2);
        sockaddr_in at{};
        socklen_t len = sizeof at;
        if (::getsockname(silent->fd(), reinterpret_cast<sockaddr*>(&at), &len) != 0) std::_Exit(2);
        ExtraDialInput in;
        in.bond = *bond;
        in.main = client_main;
        in.target = *SocketAddress::parse("127.0.0.1", ntohs(at.sin_port));
        in.upgrade = true;
        in.identity = ids.sender;
        in.peer_fingerprint = ids.receiver.fingerprint;
        in.limit = 600s;  // never reached: the runtime ends first
        asio::co_spawn(rt->executor(), dial_extra_subflows(std::move(in)), asio::detached);
        // The dial's first packet has arrived, so its handshake is under way.
        pollfd p{silent->fd(), POLLIN, 0};
        if (::poll(&p, 1, -1) != 1) std::_Exit(2);
        if (close_main) {
          client_main->close(0, {});
          server_main->close(0, {});
        }
        client_main.reset();
        server_main.reset();
        bond = Result<std::shared_ptr<BondedQuicConn>>{nullptr};
        dialer = Result<std::shared_ptr<QuicEndpoint>>{nullptr};
        listening = Result<std::shared_ptr<QuicEndpoint>>{nullptr};
        rt.reset();
      }
      std::exit(0);  // the leak checker runs here
    };
    EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace quarn
