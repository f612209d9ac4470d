// PacketSocket over in-memory links: fixed addresses, the two pumps' endings, and QUIC on top.

#include <gtest/gtest.h>

#include "core/random.hpp"
#include "nat/socket.hpp"
#include "nat/tests/link_support.hpp"
#include "nat/tests/relay_support.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using testing::crossed_links;
using testing::relay::read_to_end;
using testing::Datagram;
using testing::eventually;
using testing::next_datagram;
using testing::ScriptedLink;

// Once the socket goes, its pumps let go of the link: nothing else holds it.
void expect_released(std::shared_ptr<PacketSocket> sock, std::shared_ptr<ScriptedLink> link) {
  sock.reset();
  std::weak_ptr<ScriptedLink> watched = link;
  link.reset();
  EXPECT_TRUE(testing::gone(watched));
}

TEST(PacketSocket, FixedAddressesAndEverySourceIsTheRemote) {
  Runtime rt(2);
  auto link = std::make_shared<ScriptedLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  EXPECT_EQ(sock->debug_text(), "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)");
  EXPECT_EQ(sock->local_address().to_string(), "127.0.0.1:0");

  auto dgram = packet_datagram_socket(rt.executor(), sock);
  EXPECT_EQ(dgram->local_address().to_string(), "127.0.0.1:0");
  EXPECT_EQ(dgram->max_segments(), 1u);
  // Any destination goes over the link, one datagram per call.
  EXPECT_FALSE(dgram->try_send(*SocketAddress::parse("10.1.2.3", 4433), {}, Datagram{7, 8, 9}, 1));
  link->in->push(Datagram{});  // skipped
  link->in->push(Datagram{1, 2, 3});
  auto got = next_datagram(*sock);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (Datagram{1, 2, 3}));
  link->in->push(Datagram{4, 5});
  ASSERT_TRUE(eventually([&] {
    std::array<std::uint8_t, 1> small{};
    auto r = dgram->try_receive(small);  // cut to the buffer
    if (!r) return false;
    EXPECT_EQ(r->size, 1u);
    EXPECT_EQ(small[0], 4);
    EXPECT_EQ(r->from.to_string(), "198.18.0.1:9");
    return true;
  }));
  ASSERT_TRUE(eventually([&] { return link->out->try_pop().has_value(); }));
  EXPECT_FALSE(sock->link_closed());
  dgram.reset();
  expect_released(std::move(sock), std::move(link));
}

TEST(PacketSocket, QueuedDatagramsOutliveAFailedReceive) {
  Runtime rt(2);
  auto link = std::make_shared<ScriptedLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  link->in->push(Datagram{1});
  link->in->push(Datagram{2});
  link->in->push(io_fail(IoErrorKind::Other, "agent gone"));
  testing::run_on(rt, sock->wait_link_closed());
  EXPECT_TRUE(sock->link_closed());
  for (std::uint8_t b : {1, 2}) {
    auto got = next_datagram(*sock);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, Datagram{b});
  }
  auto end = next_datagram(*sock);
  ASSERT_TRUE(end && !*end);
  EXPECT_EQ(end->error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(end->error().message, "link closed");
  // Sending goes on: only the receive side ended.
  EXPECT_TRUE(sock->try_send(Datagram{3}));
  expect_released(std::move(sock), std::move(link));
}

TEST(PacketSocket, AFailedSendClosesTheSendSideOnly) {
  Runtime rt(2);
  auto link = std::make_shared<ScriptedLink>();
  link->fail_send = true;
  auto sock = PacketSocket::create(rt.executor(), link);
  EXPECT_TRUE(sock->try_send(Datagram{1}));  // queued; the pump then fails on the link
  ASSERT_TRUE(eventually([&] { return !sock->try_send(Datagram{2}); }));
  auto refused = sock->try_send(Datagram{3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(refused.error().message, "link closed");
  link->in->push(Datagram{9});
  auto got = next_datagram(*sock);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Datagram{9});
  EXPECT_FALSE(sock->link_closed());
  expect_released(std::move(sock), std::move(link));
}

TEST(PacketSocket, DroppingTheSocketEndsBothPumps) {
  Runtime rt(2);
  auto link = std::make_shared<ScriptedLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  ASSERT_TRUE(eventually([&] { return link.use_count() == 3; }));  // both pumps hold it
  sock.reset();
  EXPECT_TRUE(eventually([&] { return link.use_count() == 1; }));
  // Nothing the link delivers later is taken.
  link->in->push(Datagram{1});
  EXPECT_TRUE(link->in->try_pop().has_value());
}


// Bursts, one datagram at a time and as a link with a queue of its own hands them over: every
// datagram whole and in order both ways, an empty one skipped, the link's failure only after
// what came before it, and a failed send still closes the send side.
TEST(PacketSocket, BurstsCrossInOrderAndALinkEndComesAfterThem) {
  for (const bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "batches" : "one at a time");
    Runtime rt(2);
    auto link = std::make_shared<ScriptedLink>();
    link->batches = batches;
    auto sock = PacketSocket::create(rt.executor(), link);
    const auto datagram = [](std::size_t i) { return Datagram(1 + i % 1400, static_cast<std::uint8_t>(i)); };
    constexpr std::size_t N = 300;
    for (std::size_t i = 0; i < N; ++i) {
      if (i == N / 2) link->in->push(Datagram{});
      link->in->push(datagram(i));
    }
    link->in->push(io_fail(IoErrorKind::Other, "agent gone"));
    for (std::size_t i = 0; i < N; ++i) {
      auto got = next_datagram(*sock);
      ASSERT_TRUE(got && *got);
      ASSERT_EQ(**got, datagram(i));
    }
    auto end = next_datagram(*sock);
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(end->error().message, "link closed");

    for (std::size_t i = 0; i < N; ++i) ASSERT_TRUE(sock->try_send(datagram(i)));
    for (std::size_t i = 0; i < N; ++i) {
      std::optional<testing::LinkItem> sent;
      ASSERT_TRUE(eventually([&] { return (sent = link->out->try_pop()).has_value(); }));
      ASSERT_TRUE(*sent);
      ASSERT_EQ(**sent, datagram(i));
    }
    link->fail_send = true;
    EXPECT_TRUE(sock->try_send(Datagram{1}));
    EXPECT_TRUE(eventually([&] { return !sock->try_send(Datagram{2}); }));
    EXPECT_TRUE(wait_link_sends(std::chrono::seconds(20)));
    expect_released(std::move(sock), std::move(link));
  }
}

asio::awaitable<bool> write_all(QuicSendStream& out, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await out.write(data);
    if (!n) co_return false;
    data = data.subspan(*n);
  }
  auto done = co_await out.finish();
  co_return done.has_value();
}

struct PacketPair {
  std::shared_ptr<PacketSocket> client_sock, server_sock;
  std::shared_ptr<QuicEndpoint> client_ep, server_ep;
  std::weak_ptr<ScriptedLink> a, b;

  // Endpoints close their sockets once their connections are gone; then the pumps end.
  ~PacketPair() {
    client_ep.reset();
    server_ep.reset();
    client_sock.reset();
    server_sock.reset();
    EXPECT_TRUE(testing::gone(a));
    EXPECT_TRUE(testing::gone(b));
  }
};

void packet_pair(PacketPair& p, Runtime& rt, std::shared_ptr<const QuicServerConfig> server) {
  auto [a, b] = crossed_links();
  p.a = a;
  p.b = b;
  p.client_sock = PacketSocket::create(rt.executor(), a);
  p.server_sock = PacketSocket::create(rt.executor(), b);
  p.client_ep = packet_endpoint(rt.executor(), p.client_sock);
  p.server_ep = packet_endpoint(rt.executor(), p.server_sock, std::move(server));
}

TEST(PacketEndpoint, PinnedHandshakeAndAStreamBothWays) {
  Runtime rt(4);
  auto ids = testing::Identities::make();
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(scfg && ccfg);
  PacketPair p;
  packet_pair(p, rt, *scfg);
  testing::run_on(rt, [&]() -> asio::awaitable<void> {
    auto to = p.client_sock->remote_address();
    auto client = co_await p.client_ep->connect(to, *ccfg);
    CO_ASSERT_TRUE(client);
    auto server = co_await p.server_ep->accept();
    CO_ASSERT_TRUE(server);
    std::vector<std::uint8_t> up(300 * 1024 + 5);
    random_bytes(up);
    auto bi = co_await (*client)->open_bi();
    CO_ASSERT_TRUE(bi);
    CO_ASSERT_TRUE(co_await write_all(*bi->send, up));
    auto accepted = co_await (*server)->accept_bi();
    CO_ASSERT_TRUE(accepted);
    auto got = co_await read_to_end(*accepted->recv);
    EXPECT_TRUE(got == up);
    CO_ASSERT_TRUE(co_await write_all(*accepted->send, got));
    EXPECT_TRUE(co_await read_to_end(*bi->recv) == up);
  }());
}

TEST(PacketEndpoint, AWrongPinFailsTheHandshake) {
  Runtime rt(4);
  auto ids = testing::Identities::make();
  auto other = make_self_signed_cert();
  ASSERT_TRUE(other);
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(ids.client, other->fingerprint, build_crypto_provider(CipherPolicy{}));  // not the server's
  ASSERT_TRUE(scfg && ccfg);
  PacketPair p;
  packet_pair(p, rt, *scfg);
  testing::run_on(rt, [&]() -> asio::awaitable<void> {
    auto to = p.client_sock->remote_address();
    auto client = co_await p.client_ep->connect(to, *ccfg);
    EXPECT_FALSE(client);
    // The server learns of the refusal from the client's close; its attempt must end too, or the
    // half-made connection outlives the test.
    auto server = co_await p.server_ep->accept();
    EXPECT_FALSE(server);
  }());
}

// A link whose sends wait, while held, until the test opens its gate: the hand-over to the link
// takes as long as the test says (an ICE agent's thread, a relay's write).
class GatedLink final : public PacketLink {
 public:
  explicit GatedLink(std::shared_ptr<ScriptedLink> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> held{false};
  std::shared_ptr<detail::AsyncQueue<int>> gate = detail::AsyncQueue<int>::create();  // opened by closing

  boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    auto inner = inner_;
    co_return co_await inner->recv(buffer);
  }
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) override {
    auto inner = inner_;
    if (held) {
      auto g = gate;
      auto opened = g->wait();
      co_await std::move(opened);
    }
    co_return co_await inner->send(datagram);
  }

 private:
  std::shared_ptr<ScriptedLink> inner_;
};

// A receiver that refuses writes its refusal, closes and goes away at once, its socket with it,
// while its packets still wait for the link. The peer must get both the refusal and the close
// (never its idle time-out), and the process end must be able to wait for them to be handed over.
TEST(PacketEndpoint, TheLastPacketsOfAConnectionLeaveAfterItsSocketWent) {
  auto ids = testing::Identities::make();
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(scfg && ccfg);
  // Bounds the peer's wait should the packets be lost.
  (*scfg)->transport.idle_timeout = std::chrono::seconds(5);
  (*ccfg)->transport.idle_timeout = std::chrono::seconds(5);

  Runtime peer_rt(2);
  auto gone_rt = std::make_unique<Runtime>(2);
  auto [a, b] = crossed_links();
  auto gated = std::make_shared<GatedLink>(a);
  auto refusing_sock = PacketSocket::create(gone_rt->executor(), gated);
  auto peer_sock = PacketSocket::create(peer_rt.executor(), b);
  auto refusing_ep = packet_endpoint(gone_rt->executor(), refusing_sock);
  auto peer_ep = packet_endpoint(peer_rt.executor(), peer_sock, *scfg);

  std::shared_ptr<QuicConnection> refusing, peer;
  testing::run_on(*gone_rt, [&]() -> asio::awaitable<void> {
    auto dialled = co_await refusing_ep->connect(refusing_sock->remote_address(), *ccfg);
    CO_ASSERT_TRUE(dialled);
    refusing = *dialled;
  }());
  testing::run_on(peer_rt, [&]() -> asio::awaitable<void> {
    auto accepted = co_await peer_ep->accept();
    CO_ASSERT_TRUE(accepted);
    peer = *accepted;
  }());
  ASSERT_TRUE(refusing && peer);

  // The peer opens the control stream and offers; the other side takes it and refuses.
  const std::string offer = "catalog", refusal = "bad_catalog: catalog rejected";
  std::optional<QuicBiStream> control;
  testing::run_on(peer_rt, [&]() -> asio::awaitable<void> {
    auto bi = co_await peer->open_bi();
    CO_ASSERT_TRUE(bi);
    auto n = co_await bi->send->write(testing::bytes(offer));
    CO_ASSERT_TRUE(n && *n == offer.size());
    control = std::move(*bi);
  }());
  ASSERT_TRUE(control);
  testing::run_on(*gone_rt, [&]() -> asio::awaitable<void> {
    auto accepted = co_await refusing->accept_bi();
    CO_ASSERT_TRUE(accepted);
    std::array<std::uint8_t, 64> buf{};
    std::size_t have = 0;
    while (have < offer.size()) {
      auto n = co_await accepted->recv->read(std::span<std::uint8_t>(buf).subspan(have));
      CO_ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    gated->held = true;
    auto n = co_await accepted->send->write(testing::bytes(refusal));
    CO_ASSERT_TRUE(n && *n == refusal.size());
    refusing->close(7, testing::bytes("refused"));
  }());
  // Everything of the refusing side goes: the connection, its endpoint, its socket.
  std::weak_ptr<PacketSocket> socket_watch = refusing_sock;
  refusing.reset();
  refusing_ep.reset();
  refusing_sock.reset();
  ASSERT_TRUE(eventually([&] { return socket_watch.expired(); }));
  // Held by the link, the packets are not handed over yet: the process end waits for them.
  EXPECT_FALSE(wait_link_sends(std::chrono::milliseconds(1)));
  gated->gate->close_producers();
  EXPECT_TRUE(wait_link_sends(std::chrono::seconds(20)));
  // Handed over, they are the link's: the pumps let go of it, and the runtime may end.
  std::weak_ptr<GatedLink> gated_watch = gated;
  gated.reset();
  a.reset();
  EXPECT_TRUE(testing::gone(gated_watch));
  gone_rt.reset();  // what an ending process does to its tasks

  testing::run_on(peer_rt, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> got(refusal.size());
    std::size_t have = 0;
    while (have < got.size()) {
      auto n = co_await control->recv->read(std::span<std::uint8_t>(got).subspan(have));
      CO_ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), refusal);
    co_await peer->closed();
  }());
  EXPECT_EQ(peer->close_reason(), std::optional<std::string>("closed by peer: 7: refused"));
  control.reset();
  peer.reset();
  peer_ep.reset();
  std::weak_ptr<ScriptedLink> peer_link = b;
  b.reset();
  peer_sock.reset();
  EXPECT_TRUE(testing::gone(peer_link));
}

}  // namespace
}  // namespace quarn
