// A socket bound to the any-address answers from the address each datagram reached, not from the
// address the route would pick: a QUIC client drops answers from an address it did not dial.
// Loopback holds all of 127.0.0.0/8, so 127.0.0.1 and 127.0.0.2 are two addresses of one host.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/random.hpp"
#include "transport/quic_conn.hpp"
#include "transport/tests/quic_loopback.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;

constexpr int WAIT_MS = 20'000;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, WAIT_MS) == 1;
}

UdpSocket bound(const SocketAddress& at) {
  UdpSocket s(::socket(at.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(s.valid());
  if (at.family() == AF_INET6) {
    const int off = 0;
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  EXPECT_EQ(::bind(s.fd(), at.data(), at.size()), 0) << std::strerror(errno);
  return s;
}

SocketAddress local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

// The any-address of each kind a server binds: IPv4, and dual-stack IPv6 (IPv4 peers arrive as
// v4-mapped addresses there).
struct AnyKind {
  const char* name;
  SocketAddress any;
};
const AnyKind ANY_KINDS[] = {{"0.0.0.0", SocketAddress::ipv4_any()}, {"[::]", SocketAddress::ipv6_any()}};

// A datagram socket that records arrival addresses, bound to `any` on a port of the system's choice.
struct AnyServer {
  int fd = -1;
  std::uint16_t port = 0;
  Result<std::unique_ptr<DatagramSocket>> socket;
};

AnyServer serve_on(Runtime& rt, const SocketAddress& any) {
  UdpSocket sock = bound(any);
  AnyServer out;
  out.fd = sock.fd();
  out.port = local_of(out.fd).port();
  out.socket = make_udp_datagram_socket(rt.executor(), std::move(sock), true);
  return out;
}

TEST(ReplySource, AnyAddressSocketReportsTheArrivalAddressAndAnswersFromIt) {
  Runtime rt(1);
  for (const auto& kind : ANY_KINDS) {
    SCOPED_TRACE(kind.name);
    AnyServer any = serve_on(rt, kind.any);
    ASSERT_TRUE(any.socket) << any.socket.error().message;
    auto& server = any.socket;
    const int server_fd = any.fd;
    const std::uint16_t port = any.port;
    UdpSocket client = bound(*SocketAddress::parse("127.0.0.1", 0));

    for (const char* dialled : {"127.0.0.2", "127.0.0.1"}) {
      SCOPED_TRACE(dialled);
      const SocketAddress target = *SocketAddress::parse(dialled, port);
      ASSERT_EQ(::sendto(client.fd(), "ping", 4, 0, target.data(), target.size()), 4);
      ASSERT_TRUE(readable(server_fd));
      std::uint8_t buf[64];
      auto got = (*server)->try_receive(buf);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size, 4u);
      EXPECT_EQ(got->to.ip_string(), target.for_socket_family(kind.any.family()).ip_string());
      EXPECT_EQ(got->to.port(), port);

      // One datagram, then three from one batched send: every one comes from the dialled address.
      std::vector<std::uint8_t> batch(3 * 100 - 10, 7);
      ASSERT_FALSE((*server)->try_send(got->from, got->to, {buf, 4}, 4));
      ASSERT_FALSE((*server)->try_send(got->from, got->to, batch, 100));
      for (std::size_t expected : {4u, 100u, 100u, 90u}) {
        ASSERT_TRUE(readable(client.fd()));
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        std::uint8_t in[512];
        const ssize_t n = ::recvfrom(client.fd(), in, sizeof in, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        EXPECT_EQ(n, static_cast<ssize_t>(expected));
        EXPECT_EQ(SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len).to_string(), target.to_string());
      }
    }
    (*server)->close();
  }
}

// A batched send arrives as its datagrams, whether the receiving socket takes them one by one or
// as one coalesced run (UDP_GRO), and each reports the address it reached.
TEST(ReplySource, BatchedDatagramsArriveWholeWithTheirArrivalAddress) {
  Runtime rt(1);
  for (const auto& kind : ANY_KINDS) {
    SCOPED_TRACE(kind.name);
    AnyServer any = serve_on(rt, kind.any);
    ASSERT_TRUE(any.socket) << any.socket.error().message;
    auto& server = any.socket;
    const int server_fd = any.fd;
    const std::uint16_t port = any.port;
    auto client = make_udp_datagram_socket(rt.executor(), bound(*SocketAddress::parse("127.0.0.1", 0)), true);
    ASSERT_TRUE(client) << client.error().message;

    const SocketAddress target = *SocketAddress::parse("127.0.0.2", port);
    std::vector<std::uint8_t> batch(3 * 1000 - 10);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<std::uint8_t>(i / 1000 + 1);
    ASSERT_FALSE((*client)->try_send(target, {}, batch, 1000));

    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    while (total < batch.size()) {
      ASSERT_TRUE(readable(server_fd));
      std::uint8_t buf[65536];
      auto got = (*server)->try_receive(buf);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->to.ip_string(), target.for_socket_family(kind.any.family()).ip_string());
      EXPECT_EQ(got->from.port(), (*client)->local_address().port());
      const std::size_t seg = got->segment > 0 ? got->segment : got->size;
      for (std::size_t off = 0; off < got->size; off += seg) {
        const std::size_t n = std::min(seg, got->size - off);
        sizes.push_back(n);
        EXPECT_EQ(buf[off], buf[off + n - 1]);
        EXPECT_EQ(buf[off], static_cast<std::uint8_t>(sizes.size()));
      }
      total += got->size;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 990}));
    (*client)->close();
    (*server)->close();
  }
}

TEST(ReplySource, SocketBoundToOneAddressReportsNoArrivalAddress) {
  Runtime rt(1);
  UdpSocket server_sock = bound(*SocketAddress::parse("127.0.0.1", 0));
  const int server_fd = server_sock.fd();
  const SocketAddress at = local_of(server_fd);
  auto server = make_udp_datagram_socket(rt.executor(), std::move(server_sock), false);
  ASSERT_TRUE(server) << server.error().message;
  UdpSocket client = bound(*SocketAddress::parse("127.0.0.1", 0));
  ASSERT_EQ(::sendto(client.fd(), "ping", 4, 0, at.data(), at.size()), 4);
  ASSERT_TRUE(readable(server_fd));
  std::uint8_t buf[64];
  auto got = (*server)->try_receive(buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->to.empty());
  EXPECT_EQ(got->from.to_string(), local_of(client.fd()).to_string());
  (*server)->close();
}

// A QUIC server on the any-address, dialled at two of its addresses by clients bound to a third
// one's neighbour: both handshakes finish and carry a stream both ways.
TEST(ReplySource, QuicServerOnTheAnyAddressServesEveryAddressItIsReachedAt) {
  Runtime rt(4);
  const Identities ids = Identities::make();
  for (const auto& kind : ANY_KINDS) {
    SCOPED_TRACE(kind.name);
    auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
    auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
    ASSERT_TRUE(scfg && ccfg);
    auto server_ep = prepare_udp_socket(rt.executor(), bound(kind.any), *scfg);
    ASSERT_TRUE(server_ep) << server_ep.error().message;
    const std::uint16_t port = (*server_ep)->local_address().port();

    for (const char* dialled : {"127.0.0.2", "127.0.0.1"}) {
      SCOPED_TRACE(dialled);
      auto client_ep = make_quic_endpoint(rt.executor(), LocalInterface{std::nullopt, std::nullopt,
                                                                        *SocketAddress::parse("127.0.0.1", 0)});
      ASSERT_TRUE(client_ep) << client_ep.error().message;
      run_on(rt, [&]() -> asio::awaitable<void> {
        const SocketAddress target = *SocketAddress::parse(dialled, port);
        auto client = co_await (*client_ep)->connect(target, *ccfg);
        CO_ASSERT_TRUE(client);
        auto server = co_await (*server_ep)->accept();
        CO_ASSERT_TRUE(server);
        const QuicConn c(*client, *client_ep);
        const QuicConn s(*server, *server_ep);
        std::vector<std::uint8_t> up(1024 * 1024 + 3);
        random_bytes(up);
        auto bi = co_await c.open_bi();
        CO_ASSERT_TRUE(bi);
        CO_ASSERT_TRUE(co_await send_all(*bi->send, up));
        CO_ASSERT_TRUE(co_await bi->send->finish());
        auto accepted = co_await s.accept_bi();
        CO_ASSERT_TRUE(accepted);
        const auto got = co_await read_all(*accepted->recv);
        EXPECT_TRUE(got == up);
        // The answer is large enough to go out in batches.
        CO_ASSERT_TRUE(co_await send_all(*accepted->send, got));
        CO_ASSERT_TRUE(co_await accepted->send->finish());
        EXPECT_TRUE(co_await read_all(*bi->recv) == up);
        c.close(0, {});
      }());
    }
    (*server_ep)->close();
  }
}

}  // namespace
}  // namespace quarn
