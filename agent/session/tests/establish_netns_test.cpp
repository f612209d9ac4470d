// Session establishment end to end between two peers in network namespaces. Each peer runs on a
// runtime whose threads live in its own namespace, so every socket the set-up makes (signalling,
// ICE, QUIC, TCP listeners and dials) is made there. The router namespace between them holds the
// stub hub, the stub TCP relay and coturn; nftables on the router decides what gets through, and
// the auto ladder must land on the first rung that can. Nothing leaves the namespaces.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "agent/ledger/tests/ledger_fixture.hpp"
#include "agent/session/establish.hpp"
#include "agent/session/tests/https_env.hpp"
#include "core/runtime.hpp"
#include "nat/connect_env.hpp"
#include "nat/room.hpp"
#include "nat/route.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/quic_path_support.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/stub_hub.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/tests/https_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::ice;
namespace asio = boost::asio;
using https_test::EnvGuard;

// Threads inherit the namespace of the thread that starts them: a runtime made inside `ns` works
// there, and so does everything it spawns.
std::unique_ptr<Runtime> runtime_in(const std::string& ns) {
  return testing::on_sandboxed_thread([&] { return testing::enter_netns(ns); }, [] { return std::make_unique<Runtime>(4); });
}

struct Peer {
  std::unique_ptr<Runtime> rt;
  TlsIdentity identity = make_self_signed_cert().value();
  Lines lines;
  std::shared_ptr<std::vector<std::weak_ptr<SignalClient>>> clients =
      std::make_shared<std::vector<std::weak_ptr<SignalClient>>>();

  // The product's joins, each client remembered: its tasks must end before the runtime goes.
  EstablishSeams seams() {
    EstablishSeams s;
    s.ladder.report = lines.sink();
    s.ladder.quic.ice.report = lines.sink();
    s.ladder.join = [clients = clients](std::string url, std::string code,
                                        Role role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
      auto joining = join_and_wait_peer(std::move(url), std::move(code), role);
      auto joined = co_await std::move(joining);
      if (!joined) co_return std::unexpected(joined.error());
      auto client = std::make_shared<SignalClient>(std::move(*joined));
      clients->push_back(client);  // the ladder joins one room at a time
      co_return client;
    };
    return s;
  }
  // Every client let go, then the runtime.
  void stop() {
    for (const auto& c : *clients) EXPECT_TRUE(testing::gone(c));
    rt.reset();
  }
  void clear_lines() {
    std::lock_guard lock(lines.mutex);
    lines.lines.clear();
    lines.at.clear();
  }
  void dump(const char* who) {
    for (const auto& l : lines.all()) std::cerr << who << ": " << l;
  }
  std::vector<std::string> ladder_lines() {
    std::vector<std::string> out;
    for (const auto& l : lines.all())
      if (l.starts_with("[auto]")) out.push_back(l);
    return out;
  }
};

using Outcome = std::pair<Result<EstablishedSession>, Result<EstablishedSession>>;

asio::awaitable<bool> send_payload(std::shared_ptr<const DataConn> conn, std::vector<std::uint8_t> payload) {
  auto opened = co_await conn->open_bi();
  if (!opened) co_return false;
  co_return co_await testing::quic_path::write_all(*opened->send, payload);
}

asio::awaitable<std::vector<std::uint8_t>> receive_payload(std::shared_ptr<const DataConn> conn) {
  auto accepted = co_await conn->accept_bi();
  if (!accepted) co_return std::vector<std::uint8_t>{};
  co_return co_await testing::relay::read_to_end(*accepted->recv);
}

asio::awaitable<bool> closed(std::shared_ptr<const DataConn> conn) {
  co_await conn->closed();
  co_return true;
}

// Base of both shapes: two peers, each on a runtime inside its namespace, with a fresh ledger.
struct NetnsPeers : test::LedgerTest {
  Peer sender, receiver;

  void SetUp() override {
    test::LedgerTest::SetUp();
    if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // The process-wide blocking pool stays in the host's namespace whichever peer uses it first.
    (void)blocking_pool();
  }

  void TearDown() override {
    if (HasFailure()) {
      sender.dump("sender");
      receiver.dump("receiver");
    }
    // The peers' tasks go before the servers they talk to.
    sender.stop();
    receiver.stop();
    test::LedgerTest::TearDown();
  }

  EstablishRequest request(Role role, const Peer& p, const std::string& code, const std::string& url) {
    EstablishRequest r;
    r.signal_url = url;
    r.room_code = code;
    r.identity = p.identity;
    r.role = role;
    return r;
  }

  Outcome establish(EstablishRequest s_req, EstablishRequest r_req) {
    auto fr = testing::start(*receiver.rt, establish_session(std::move(r_req), receiver.seams()));
    auto fs = testing::start(*sender.rt, establish_session(std::move(s_req), sender.seams()));
    auto s = testing::finish(fs, 300s);
    auto r = testing::finish(fr, 300s);
    return {std::move(s), std::move(r)};
  }

  // One stream from the sender to the receiver arrives intact.
  void expect_stream_moves(const EstablishedSession& s, const EstablishedSession& r) {
    const auto payload = testing::quic_path::random_payload(256 * 1024 + 7);
    auto got = testing::start(*receiver.rt, receive_payload(r.conn));
    auto sent = testing::start(*sender.rt, send_payload(s.conn, payload));
    EXPECT_TRUE(testing::finish(sent, 60s));
    EXPECT_TRUE(testing::finish(got, 60s) == payload);
  }

  // Both sides connected on `label` with one security code.
  static bool landed(const Outcome& o, std::string_view label) {
    const auto& [s, r] = o;
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_TRUE(r) << r.error().message;
    if (!s || !r) return false;
    EXPECT_EQ(s->sas, r->sas);
    EXPECT_EQ(route_label(*s), label);
    EXPECT_EQ(route_label(*r), label);
    return true;
  }

  // Closes both connections and waits until each side has seen its end.
  // As a side that lost its session drops it before it reconnects, the room's seats go too.
  void drop(EstablishedSession& s, EstablishedSession& r) {
    s.conn->close(0, {});
    r.conn->close(0, {});
    EXPECT_TRUE(testing::run(*sender.rt, closed(s.conn), 60s));
    EXPECT_TRUE(testing::run(*receiver.rt, closed(r.conn), 60s));
    s.room_seat.reset();
    r.room_seat.reset();
  }
  // The connection carries a stream, then goes.
  void use_and_drop(Outcome& o) {
    expect_stream_moves(*o.first, *o.second);
    drop(*o.first, *o.second);
  }
};

// The routed shape of the ICE tests: sender and receiver on either side of a router that also runs
// coturn, the stub hub and the stub TCP relay on the receiver-side address.
struct EstablishNetns : NetnsPeers {
  std::unique_ptr<IceNet> net;
  std::unique_ptr<testing::Coturn> turn;
  std::unique_ptr<Runtime> router_rt;
  std::unique_ptr<testing::StubHub> hub;
  std::unique_ptr<testing::StubRelay> relay;
  std::vector<TurnServer> turn_servers;
  std::string stun, relay_tcp;

  void SetUp() override {
    NetnsPeers::SetUp();
    if (IsSkipped()) return;
    if (!testing::have_program("turnserver") || !testing::have_program("nft")) GTEST_SKIP() << "coturn or nft missing";
    net = std::make_unique<IceNet>(Shape::Routed);
    turn = std::make_unique<testing::Coturn>(net->s, std::string(SERVER_IP), std::string("quarn-test-secret"));
    ASSERT_TRUE(turn->ok()) << turn->error();
    stun = fmt::format("stun:{}:{}", SERVER_IP, turn->port());
    {
      EnvGuard url("QUARN_TURN_URL", turn->url().c_str());
      EnvGuard secret("QUARN_TURN_SECRET", turn->secret().c_str());
      turn_servers = turn_from_env();
    }
    ASSERT_FALSE(turn_servers.empty());
    router_rt = runtime_in(net->s);
    const auto in_router = [&] { return testing::enter_netns(net->s); };
    hub = testing::on_sandboxed_thread(in_router, [] { return std::make_unique<testing::StubHub>(SERVER_IP); });
    relay = testing::on_sandboxed_thread(
        in_router, [&] { return std::make_unique<testing::StubRelay>(*router_rt, std::string(SERVER_IP)); });
    relay_tcp = fmt::format("{}:{}", SERVER_IP, relay->address().port());
    sender.rt = runtime_in(net->a);
    receiver.rt = runtime_in(net->b);
  }


  // One nftables table on the router.
  void router_rules(const std::string& rules) { IceNet::must(net->net.exec(net->s, {"nft", rules})); }
  // TCP between the peers is refused at the router.
  void refuse_forwarded_tcp() {
    router_rules("add table inet tcpcut; add chain inet tcpcut through { type filter hook forward priority 0; }; "
                 "add rule inet tcpcut through meta l4proto tcp reject with tcp reset");
  }
  // The router answers TCP on the hub's port only (the relay's is refused).
  void hub_port_only() {
    router_rules(fmt::format("add table inet hubonly; add chain inet hubonly local {{ type filter hook input priority "
                             "0; }}; add rule inet hubonly local tcp dport != {} reject with tcp reset",
                             hub->port()));
  }

  EstablishRequest request(Role role, const Peer& p, const std::string& code) {
    auto r = NetnsPeers::request(role, p, code, hub->url());
    r.options.turn_servers = turn_servers;
    return r;
  }

  // Both peers on auto; the sender's rungs as tried, and both sessions.
  Outcome climb(const std::string& code, std::optional<PreviousRoute> previous = std::nullopt) {
    EnvGuard stun_env("QUARN_STUN_URL", stun.c_str());
    EnvGuard relay_env("QUARN_RELAY_TCP", relay_tcp.c_str());
    EnvGuard advertise("QUARN_ADVERTISE_IP", RECEIVER_IP);
    EnvGuard first("QUARN_RECONNECT_FIRST_RUNG", nullptr);
    // A loaded machine may need more than the product's 8 s for one HTTPS set-up; the rungs that
    // must fail here are refused outright, never timed out.
    EnvGuard budget("QUARN_AUTO_HTTPS_BUDGET_MS", "60000");
    auto s_req = request(Role::Sender, sender, code);
    auto r_req = request(Role::Receiver, receiver, code);
    s_req.previous = r_req.previous = previous;
    return establish(std::move(s_req), std::move(r_req));
  }

  static std::vector<std::string> rungs_of(const EstablishedSession& s) {
    std::vector<std::string> out;
    for (const auto& o : s.rungs) out.push_back(o.rung + (o.err.empty() ? "" : " failed"));
    return out;
  }
};

TEST_F(EstablishNetns, AutoConnectsOnIceWhenUdpPasses) {
  auto o = climb("en-ice");
  ASSERT_TRUE(landed(o, "quic-direct"));
  EXPECT_EQ(rungs_of(*o.first), std::vector<std::string>{"ice"});
  EXPECT_EQ(rungs_of(*o.second), std::vector<std::string>{"ice"});
  EXPECT_TRUE(sender.ladder_lines().empty());
  auto rows = pending_rows().take_all();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    ASSERT_NE(row.connect(), nullptr);
    EXPECT_EQ(row.connect()->transport, "quic-direct");
  }
  use_and_drop(o);
}

TEST_F(EstablishNetns, BlockedUdpLandsOnHttpsDirect) {
  net->drop_udp();
  auto o = climb("en-https");
  ASSERT_TRUE(landed(o, "https-direct"));
  EXPECT_EQ(rungs_of(*o.first), (std::vector<std::string>{"ice failed", "https"}));
  EXPECT_EQ(rungs_of(*o.second), (std::vector<std::string>{"ice failed", "https"}));
  const auto lines = sender.ladder_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[auto] UDP/ICE did not connect (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); trying HTTPS direct…\n")) << lines[0];
  use_and_drop(o);
}

TEST_F(EstablishNetns, BlockedDirectTcpLandsOnTheHttpsRelayAndAReconnectTriesItFirst) {
  net->drop_udp();
  refuse_forwarded_tcp();
  auto o = climb("en-relay");
  ASSERT_TRUE(landed(o, "https-relay"));
  EXPECT_EQ(rungs_of(*o.first), (std::vector<std::string>{"ice failed", "https failed", "https-relay"}));
  EXPECT_EQ(relay->pairings(), 1u);
  use_and_drop(o);
  // Reconnecting only after its back-off, a side finds the lost session's seats gone from the hub.
  ASSERT_TRUE(hub->wait_for_no_connections());

  // The connection is gone; the reconnect starts where it was.
  sender.clear_lines();
  auto again = climb("en-relay", PreviousRoute{RouteTransport::Https, true});
  ASSERT_TRUE(landed(again, "https-relay"));
  EXPECT_EQ(rungs_of(*again.first), std::vector<std::string>{"https-relay"});
  EXPECT_EQ(rungs_of(*again.second), std::vector<std::string>{"https-relay"});
  EXPECT_EQ(sender.ladder_lines(),
            std::vector<std::string>{"[auto] reconnecting: trying the HTTPS rendezvous relay first (the path the last "
                                     "connection was on)\n"});
  use_and_drop(again);
}

TEST_F(EstablishNetns, OnlyTheHubsWebSocketLandsOnTheWsRelay) {
  net->drop_udp();
  refuse_forwarded_tcp();
  hub_port_only();
  auto o = climb("en-ws");
  ASSERT_TRUE(landed(o, "ws-relay"));
  EXPECT_EQ(rungs_of(*o.first), (std::vector<std::string>{"ice failed", "https failed", "https-relay failed", "relay"}));
  EXPECT_EQ(relay->pairings(), 0u);
  use_and_drop(o);
}

// Two namespaces on one link and no hub anywhere: LAN mode finds the peer by itself.
struct LanNetns : NetnsPeers {
  std::unique_ptr<testing::NetNamespaces> nets;

  void SetUp() override {
    NetnsPeers::SetUp();
    if (IsSkipped()) return;
    nets = std::make_unique<testing::NetNamespaces>();
    const auto a = nets->add("la");
    const auto b = nets->add("lb");
    nets->link(a, "10.99.76.1/24", b, "10.99.76.2/24");
    sender.rt = runtime_in(a);
    receiver.rt = runtime_in(b);
  }
};

TEST_F(LanNetns, LanModeConnectsWithNoHub) {
  EnvGuard advertise("QUARN_LAN_ADVERTISE", nullptr);
  const std::string code = "correct-horse-battery-staple-en";
  const std::string nowhere = "ws://10.99.76.9:9/ws";  // no hub: nothing answers there
  auto s_req = request(Role::Sender, sender, code, nowhere);
  auto r_req = request(Role::Receiver, receiver, code, nowhere);
  s_req.options.lan = r_req.options.lan = true;
  auto o = establish(std::move(s_req), std::move(r_req));
  ASSERT_TRUE(landed(o, "quic-direct"));
  EXPECT_EQ(o.first->peer_fingerprint, receiver.identity.fingerprint);
  EXPECT_EQ(o.second->peer_fingerprint, sender.identity.fingerprint);
  use_and_drop(o);
}

}  // namespace
}  // namespace quarn
