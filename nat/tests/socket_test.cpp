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
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint);
  auto ccfg = quic_client_config(ids.client, ids.server.fingerprint);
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
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint);
  auto ccfg = quic_client_config(ids.client, other->fingerprint);  // not the server's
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

}  // namespace
}  // namespace quarn
