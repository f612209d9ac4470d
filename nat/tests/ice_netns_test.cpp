// Two peers running the ICE connect against each other, each agent inside its own network namespace,
// with coturn (STUN and TURN with REST credentials) in a third namespace that routes between them.
// Signalling goes through the stub hub on loopback; nothing leaves the test's namespaces.

#include <gtest/gtest.h>

#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nat/connect.hpp"
#include "nat/connect_env.hpp"
#include "nat/ice_agent.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/relay_support.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {
namespace {

using namespace testing::relay;
using namespace testing::ice;
using testing::eventually;
using namespace boost::asio::experimental::awaitable_operators;

struct Outcome {
  Result<IceConnectResult> result;
  std::vector<std::string> lines;
};

struct IceNetTest : HubFixture {
  std::unique_ptr<IceNet> net;
  std::unique_ptr<testing::Coturn> turn;

  void SetUp() override {
    if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!testing::have_program("turnserver") || !testing::have_program("nft")) GTEST_SKIP() << "coturn or nft missing";
  }

  void make(Shape shape) {
    net = std::make_unique<IceNet>(shape);
    turn = std::make_unique<testing::Coturn>(net->s, std::string(SERVER_IP), std::string("quarn-test-secret"));
    ASSERT_TRUE(turn->ok()) << turn->error();
  }
  std::string stun_url() const { return fmt::format("stun:{}:{}", SERVER_IP, turn->port()); }

  struct Side {
    std::string ns;
    IceConnectInput input;
    Lines lines;
  };

  // Both peers join, then both run the connect; gives (sender, receiver).
  std::pair<Outcome, Outcome> run_pair(Room& r, Side& s, Side& v) {
    s.input.client = r.join(Role::Sender);
    v.input.client = r.join(Role::Receiver);
    EXPECT_TRUE(hub.wait_for_joins(2));
    auto start = [&](Side& side, const std::string& fp) {
      side.input.local_fingerprint = fp;
      if (side.input.stun_url.empty()) side.input.stun_url = stun_url();
      IceConnectSeams seams;
      seams.agent_thread_setup = inside(side.ns);
      seams.report = side.lines.sink();
      return testing::start(rt, ice_connect(rt.executor(), side.input, seams));
    };
    auto sf = start(s, std::string(64, '1'));
    auto vf = start(v, std::string(64, '2'));
    auto wait = [](std::future<Result<IceConnectResult>>& f) {
      if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "ice_connect did not complete";
        std::abort();
      }
      return f.get();
    };
    Outcome so{wait(sf), {}};
    Outcome vo{wait(vf), {}};
    so.lines = s.lines.all();
    vo.lines = v.lines.all();
    return {std::move(so), std::move(vo)};
  }

  // One datagram each way over the two links.
  bool exchange(PacketLink& a, PacketLink& b) {
    return testing::run(rt, [](PacketLink& a, PacketLink& b) -> asio::awaitable<bool> {
      const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
      const std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g'};
      std::vector<std::uint8_t> buf(2048);
      auto sent = co_await a.send(ping);
      if (!sent) co_return false;
      auto got = co_await b.recv(buf);
      if (!got || std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)) != ping)
        co_return false;
      sent = co_await b.send(pong);
      if (!sent) co_return false;
      got = co_await a.recv(buf);
      co_return got && std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)) == pong;
    }(a, b));
  }

  // Bursts of datagrams as the QUIC connection hands them over (runs of full-sized ones, a shorter
  // one ending a run, odd sizes between), each burst waited for before the next so that no buffer
  // on the way overflows (coturn's take fewer than 64 at once): every datagram arrives whole,
  // once, in the order sent.
  // With `too_large`, each burst also holds datagrams larger than the link takes, lost on the way
  // as on a path (and in the middle of runs of full-sized ones).
  void burst_arrives_in_order(PacketLink& from, PacketLink& to, std::size_t most = 64, bool too_large = false) {
    constexpr std::size_t BURSTS = 24;
    constexpr std::array<std::size_t, 8> SIZES = {1200, 1200, 1200, 700, 1200, 1, 1200, 1350};
    std::vector<PacketDatagram> sent;
    for (std::size_t burst = 0; burst < BURSTS; ++burst) {
      std::vector<PacketDatagram> batch;
      for (std::size_t i = 0; i < std::min(most, 8 * (burst % 8 + 1)); ++i) {
        PacketDatagram d(SIZES[i % SIZES.size()]);
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(sent.size() + batch.size() + k * 7);
        batch.push_back(std::move(d));
      }
      std::vector<PacketDatagram> expected = batch;
      if (too_large) {
        batch.insert(batch.begin() + 1, PacketDatagram(2000, 0xee));
        batch.insert(batch.end() - 1, PacketDatagram(1600, 0xef));
      }
      // What arrived by the deadline.
      auto got = testing::run(rt, [](PacketLink& from, PacketLink& to, std::vector<PacketDatagram> batch,
                                     std::size_t want) -> asio::awaitable<std::optional<std::vector<PacketDatagram>>> {
        auto sending = co_await from.send_many(batch);
        if (!sending) co_return std::nullopt;
        std::vector<PacketDatagram> out;
        std::vector<std::uint8_t> buf(2048);
        asio::steady_timer deadline(co_await asio::this_coro::executor, 20s);
        while (out.size() < want) {
          auto n = co_await (to.recv(buf) || deadline.async_wait(asio::use_awaitable));
          if (n.index() == 1 || !std::get<0>(n)) break;
          out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*std::get<0>(n)));
        }
        co_return out;
      }(from, to, std::move(batch), expected.size()), 60s);
      ASSERT_TRUE(got) << "burst " << burst << ": the send failed";
      ASSERT_EQ(got->size(), expected.size()) << "burst " << burst;
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*got)[i], expected[i]) << "burst " << burst << ", datagram " << i;
      sent.insert(sent.end(), expected.begin(), expected.end());
    }
  }

  static bool on_pair_socket(const PacketLink& link) {
    const auto* ice = dynamic_cast<const IceLink*>(&link);
    return ice != nullptr && ice->agent()->sends_on_pair_socket();
  }

  // The message types a role sent, in order.
  std::vector<std::string> sent_types(const Room& r, Role role) {
    std::vector<std::string> out;
    for (const auto& f : hub.frames()) {
      if (f.code != r.code || f.role != role_name(role) || f.binary) continue;
      if (auto env = decode_envelope(f.data)) out.emplace_back(msg_kind_name(env->type));
    }
    return out;
  }
  std::vector<std::string> sent_candidates(const Room& r, Role role) {
    std::vector<std::string> out;
    for (const auto& f : hub.frames()) {
      if (f.code != r.code || f.role != role_name(role) || f.binary) continue;
      auto env = decode_envelope(f.data);
      if (!env || env->type != MsgKind::Candidate) continue;
      auto* c = env->payload->as_object()->find("candidate");
      out.push_back(std::string(*c->as_string()));
    }
    return out;
  }
};

// sasCommit first (maybe repeated), then exactly one offer or answer, then only candidates.
void expect_order(const std::vector<std::string>& types, std::string_view reveal) {
  std::size_t i = 0;
  while (i < types.size() && types[i] == "sasCommit") ++i;
  ASSERT_GE(i, 1u);
  ASSERT_LT(i, types.size());
  EXPECT_EQ(types[i], reveal);
  for (++i; i < types.size(); ++i) EXPECT_EQ(types[i], "candidate") << i;
}

TEST_F(IceNetTest, DirectPeersConnectWithAddresses) {
  make(Shape::Routed);
  auto r = room("in-direct");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  ASSERT_TRUE(vo.result) << vo.result.error().message;
  EXPECT_FALSE(so.result->relayed || so.result->turn || vo.result->relayed || vo.result->turn);
  ASSERT_TRUE(so.result->peer_address && so.result->local_address);
  ASSERT_TRUE(vo.result->peer_address && vo.result->local_address);
  EXPECT_EQ(so.result->local_address->ip_string(), SENDER_IP);
  EXPECT_EQ(so.result->peer_address->ip_string(), RECEIVER_IP);
  EXPECT_EQ(vo.result->local_address->ip_string(), RECEIVER_IP);
  EXPECT_EQ(*so.result->peer_address, *vo.result->local_address);
  EXPECT_EQ(so.result->security_code, vo.result->security_code);
  EXPECT_EQ(so.result->security_code.size(), 8u);
  EXPECT_EQ(so.result->peer_fingerprint, std::string(64, '2'));
  EXPECT_TRUE(exchange(*so.result->link, *vo.result->link));
  // A host pair: bursts leave on the pair's own socket in batches, both ways.
  EXPECT_TRUE(on_pair_socket(*so.result->link));
  EXPECT_TRUE(on_pair_socket(*vo.result->link));
  burst_arrives_in_order(*so.result->link, *vo.result->link);
  burst_arrives_in_order(*vo.result->link, *so.result->link);
  // Datagrams too large for the link (path size probes) are lost alone; the rest keep the socket.
  burst_arrives_in_order(*so.result->link, *vo.result->link, 64, true);
  EXPECT_TRUE(on_pair_socket(*so.result->link));

  expect_order(sent_types(r, Role::Sender), "offer");
  expect_order(sent_types(r, Role::Receiver), "answer");
  for (const auto& c : sent_candidates(r, Role::Sender)) {
    EXPECT_FALSE(c.starts_with("candidate:") || c.starts_with("a=")) << c;
    EXPECT_NE(c.find(" typ "), std::string::npos) << c;
  }
  EXPECT_TRUE(so.lines.empty());
}

TEST_F(IceNetTest, PeerBehindMasqueradeGathersReflexiveAndConnects) {
  make(Shape::SenderNatted);
  auto r = room("in-nat");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  ASSERT_TRUE(vo.result) << vo.result.error().message;
  EXPECT_FALSE(so.result->relayed);
  // The server-reflexive candidate may come after the pair is chosen; it still goes out.
  auto srflx = hub.wait_for_frame([&](const testing::StubFrame& f) {
    return f.code == r.code && f.role == "sender" && f.data.find("typ srflx") != std::string::npos;
  });
  EXPECT_TRUE(srflx);
  // The receiver sees the sender at the router's mapped address, never its private one.
  ASSERT_TRUE(vo.result->peer_address);
  EXPECT_EQ(vo.result->peer_address->ip_string(), "10.99.81.2");
  EXPECT_EQ(so.result->security_code, vo.result->security_code);
  EXPECT_TRUE(exchange(*so.result->link, *vo.result->link));
  // Batched sends pass the NAT both ways: out from the private address, back to the mapped one.
  EXPECT_TRUE(on_pair_socket(*so.result->link));
  EXPECT_TRUE(on_pair_socket(*vo.result->link));
  burst_arrives_in_order(*so.result->link, *vo.result->link);
  burst_arrives_in_order(*vo.result->link, *so.result->link);
}

TEST_F(IceNetTest, ForcedTurnRelaysThroughCoturnWithRestCredentials) {
  make(Shape::Routed);
  testing::ScopedEnv url("QUARN_TURN_URL", turn->url().c_str());
  testing::ScopedEnv secret("QUARN_TURN_SECRET", turn->secret().c_str());
  auto r = room("in-turn");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  s.input.turn_servers = v.input.turn_servers = turn_from_env();
  s.input.force_turn = v.input.force_turn = true;
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  ASSERT_TRUE(vo.result) << vo.result.error().message;
  EXPECT_TRUE(so.result->relayed && so.result->turn);
  EXPECT_TRUE(vo.result->relayed && vo.result->turn);
  EXPECT_FALSE(so.result->peer_address || so.result->local_address);
  EXPECT_EQ(so.result->security_code, vo.result->security_code);
  for (const auto& c : sent_candidates(r, Role::Sender)) EXPECT_NE(c.find("typ relay"), std::string::npos) << c;
  EXPECT_TRUE(exchange(*so.result->link, *vo.result->link));
  // Through a TURN allocation libnice sends each datagram itself, wrapped for the server.
  EXPECT_FALSE(on_pair_socket(*so.result->link));
  EXPECT_FALSE(on_pair_socket(*vo.result->link));
  burst_arrives_in_order(*so.result->link, *vo.result->link, 16);
}

TEST_F(IceNetTest, ForcedTurnWithOnlyBadUrlsKeepsTheDefaultKinds) {
  make(Shape::Routed);
  auto r = room("in-badturn");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  s.input.turn_servers = {{"turn://nowhere", "u", "p"}};
  s.input.force_turn = true;
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  EXPECT_FALSE(so.result->turn);
  EXPECT_EQ(so.lines, (std::vector<std::string>{
                          "[turn] ignoring bad TURN url turn://nowhere: unexpected \"//\" after the scheme\n"}));
  const auto sent = sent_candidates(r, Role::Sender);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& c) { return c.find("typ host") != std::string::npos; }));
}

// "[ice] no connectivity after 3.0s — local host=N srflx=0 relay=0 prflx=0 | peer host=M srflx=0 relay=0 prflx=0\n"
// with N and M not 0, and the peer's IPv6 link-local candidates perhaps counted as filtered.
bool is_no_connectivity_line(const std::string& line) {
  constexpr std::string_view head = "[ice] no connectivity after ";
  if (!line.starts_with(head)) return false;
  std::size_t at = head.size();
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    return at > from;
  };
  const auto literal = [&](std::string_view text) {
    if (line.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
  };
  const auto nonzero = [&] { return at < line.size() && line[at] != '0' && digits(); };
  return digits() && literal(".") && digits() && literal("s — local host=") && nonzero() &&
         literal(" srflx=0 relay=0 prflx=0 | peer host=") && nonzero() && literal(" srflx=0 relay=0 prflx=0") &&
         (!literal(" filtered=") || nonzero()) && literal("\n") && at == line.size();
}

TEST_F(IceNetTest, NoUdpPathFallsBackToTheHubRelay) {
  make(Shape::Routed);
  net->drop_udp();
  auto r = room("in-cut");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  s.input.connect_timeout = v.input.connect_timeout = std::chrono::seconds(3);
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  ASSERT_TRUE(vo.result) << vo.result.error().message;
  EXPECT_TRUE(so.result->relayed && vo.result->relayed);
  EXPECT_FALSE(so.result->turn || vo.result->turn);
  EXPECT_FALSE(so.result->peer_address || so.result->local_address);
  EXPECT_EQ(so.result->security_code, vo.result->security_code);
  ASSERT_EQ(so.lines.size(), 1u);
  EXPECT_TRUE(is_no_connectivity_line(so.lines[0])) << so.lines[0];
  EXPECT_TRUE(exchange(*so.result->link, *vo.result->link));
}

TEST_F(IceNetTest, NoUdpPathWithoutFallbackFails) {
  make(Shape::Routed);
  net->drop_udp();
  auto r = room("in-nofallback");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  s.input.connect_timeout = v.input.connect_timeout = std::chrono::seconds(3);
  s.input.relay_fallback = v.input.relay_fallback = false;
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_FALSE(so.result);
  EXPECT_EQ(so.result.error().message, RELAY_FALLBACK_DISABLED_TEXT);
  ASSERT_FALSE(vo.result);
}

TEST_F(IceNetTest, ForcedFallbackSkipsConnectivityQuietly) {
  make(Shape::Routed);
  testing::ScopedEnv forced("QUARN_FORCE_RELAY_FALLBACK", "0");
  auto r = room("in-forced");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  ASSERT_TRUE(vo.result) << vo.result.error().message;
  EXPECT_TRUE(so.result->relayed && !so.result->turn);
  EXPECT_TRUE(so.lines.empty() && vo.lines.empty());
  EXPECT_EQ(so.result->security_code, vo.result->security_code);
  EXPECT_TRUE(exchange(*so.result->link, *vo.result->link));
}

TEST_F(IceNetTest, NoUsableInterfaceReportsZeroHostsWithTheHint) {
  make(Shape::SenderAlone);
  auto r = room("in-alone");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  s.input.connect_timeout = v.input.connect_timeout = std::chrono::seconds(3);
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  EXPECT_TRUE(so.result->relayed);
  ASSERT_EQ(so.lines.size(), 1u);
  EXPECT_TRUE(so.lines[0].starts_with("[ice] no connectivity after ")) << so.lines[0];
  EXPECT_NE(so.lines[0].find("— local host=0 srflx=0 relay=0 prflx=0 | peer "), std::string::npos) << so.lines[0];
  EXPECT_TRUE(so.lines[0].ends_with(std::string(NO_HOST_CANDIDATES_HINT) + "\n")) << so.lines[0];
}

TEST_F(IceNetTest, LinkWhosePeerVanishesIsReportedThenFails) {
  make(Shape::Routed);
  testing::ScopedEnv disconnected("QUARN_ICE_DISCONNECTED_MS", "400");
  testing::ScopedEnv failed("QUARN_ICE_FAILED_MS", "600");
  auto r = room("in-vanish");
  Side s{net->a, {}, {}}, v{net->b, {}, {}};
  auto [so, vo] = run_pair(r, s, v);
  ASSERT_TRUE(so.result) << so.result.error().message;
  ASSERT_TRUE(vo.result) << vo.result.error().message;
  ASSERT_TRUE(exchange(*so.result->link, *vo.result->link));

  // The peer is gone: nothing of it arrives any more. The agent notices on its next keepalive
  // check (they are about 25 s apart), so this takes a while.
  net->drop_udp();
  auto link = so.result->link;
  auto got = testing::start(rt, [](std::shared_ptr<PacketLink> link) -> asio::awaitable<IoResult<std::size_t>> {
    std::vector<std::uint8_t> buf(2048);
    co_return co_await link->recv(buf);
  }(link));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(300)), std::future_status::ready) << "the link never failed";
  const auto failed_at = std::chrono::steady_clock::now();
  auto r_recv = got.get();
  ASSERT_FALSE(r_recv);
  EXPECT_EQ(r_recv.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r_recv.error().message, "ice: connection failed: the path to the peer did not come back");
  const auto lines = s.lines.timed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "[ice] disconnected: no working path to the peer for 0.4s\n");
  // The failed time-out runs after the disconnected report.
  EXPECT_GE(failed_at - lines[0].first, std::chrono::milliseconds(600));
  auto sent = testing::run(rt, [](std::shared_ptr<PacketLink> link) -> asio::awaitable<IoResult<std::size_t>> {
    const std::vector<std::uint8_t> d = {1, 2, 3};
    co_return co_await link->send(d);
  }(link));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoErrorKind::Other);
}

}  // namespace
}  // namespace quarn
