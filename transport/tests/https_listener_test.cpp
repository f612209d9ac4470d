// The listener of the TLS-over-TCP carrier with real pinned TLS on loopback: preamble checks and
// their lines, hand-over by kind, the live data-connection cap, the admission limits, the end of the
// accept loop after failed accepts, the IPv4 fallback of the listening socket, and what the silence
// report of a carrier socket says.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/thread_sandbox.hpp"
#include "transport/https/dial.hpp"
#include "transport/tests/https_fixture.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
namespace asio = boost::asio;

class HttpsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = Peers::make();
    rig_ = ListenerRig::make(rt_, peers_, token_, timings_);
  }
  void start() { rig_->start_accept_loop(rt_); }

  // A TLS client that writes `preamble` first.
  std::shared_ptr<TlsStream> client_with(const Preamble& preamble) {
    auto go = [](SocketAddress to, TlsContext ctx, Preamble p) -> asio::awaitable<std::shared_ptr<TlsStream>> {
      auto s = co_await dial_tls_stream(to, std::nullopt, false, ctx, "quarn");
      if (!s) co_return nullptr;
      auto w = co_await (*s)->write_all(ByteView(p));
      if (!w) co_return nullptr;
      co_return *s;
    };
    return run_sync(rt_, go(rig_->loopback(), peers_.client_ctx, preamble));
  }
  // Reads until the end of the stream or an error: true at an orderly end.
  bool reads_to_end(const std::shared_ptr<TlsStream>& s) {
    auto go = [](std::shared_ptr<TlsStream> st) -> asio::awaitable<bool> {
      std::array<std::uint8_t, 64> buf;
      for (;;) {
        auto n = co_await st->read(buf);
        if (!n) co_return false;
        if (*n == 0) co_return true;
      }
    };
    return run_sync(rt_, go(s));
  }

  Runtime rt_{4};
  Peers peers_;
  PairingToken token_ = token_of(1);
  HttpsTimings timings_;
  std::unique_ptr<ListenerRig> rig_;
};

Preamble with_header(const char* magic, std::uint8_t version, std::uint8_t kind, std::uint16_t index,
                     const PairingToken& token) {
  Preamble p = encode_preamble(kind, index, token);
  std::memcpy(p.data(), magic, 4);
  p[4] = version;
  return p;
}

TEST_F(HttpsListener, RefusedPreamblesGetTheirLineAndAnOrderlyClose) {
  start();
  const struct {
    Preamble bytes;
    const char* line;
  } cases[] = {
      {with_header("QRNX", 2, 0, 1, token_), "bad preamble magic"},
      {with_header("QRNT", 2, 0, 1, token_), "unsupported preamble version"},
      {with_header("QRNT", 1, 0, 1, token_of(9)), "preamble token mismatch"},
  };
  for (const auto& c : cases) {
    auto s = client_with(c.bytes);
    ASSERT_TRUE(s);
    EXPECT_TRUE(reads_to_end(s)) << c.line;  // close notification, then the end
    EXPECT_TRUE(rig_->log.wait_for(std::string("[https] dropping an accepted connection: ") + c.line +
                                   " (stale dial from an earlier pairing attempt?)\n"));
  }
  EXPECT_FALSE(receive_within(rt_, rig_->bi, std::chrono::milliseconds(50)));
}

TEST_F(HttpsListener, ControlThenSecondControlIsRefused) {
  start();
  auto first = client_with(encode_preamble(0, 0, token_));
  auto hand = receive_within(rt_, rig_->control);
  ASSERT_TRUE(hand);
  // The dialer's keying material is the listener's.
  EXPECT_EQ(first->export_keying().value(), hand->keying);
  ASSERT_TRUE(hand->peer_addr);
  // As the dual-stack socket reports it: "::ffff:127.0.0.1".
  EXPECT_NE(hand->peer_addr->ip_string().find("127.0.0.1"), std::string::npos);
  // Data after the preamble stays in the stream for the receiver.
  const std::array<std::uint8_t, 3> hello{'h', 'e', 'y'};
  ASSERT_TRUE(run_sync(rt_, first->write(ByteView(hello))).has_value());
  std::array<std::uint8_t, 3> got{};
  ASSERT_EQ(run_sync(rt_, hand->halves.recv->read(got)).value_or(0), 3u);
  EXPECT_EQ(got, hello);

  rig_->control.reset();  // the pairing phase is over
  auto second = client_with(encode_preamble(0, 0, token_));
  EXPECT_TRUE(rig_->log.wait_for("[https] a control connection arrived after its pairing phase ended; dropping\n"));
}

TEST_F(HttpsListener, LiveDataConnectionCapAndKindSeven) {
  start();
  std::vector<BiStream> held;
  std::vector<std::shared_ptr<TlsStream>> clients;
  for (std::uint16_t i = 1; i <= HTTPS_LIVE_DATA_CAP; ++i) {
    clients.push_back(client_with(encode_preamble(0, i, token_)));
    auto bi = receive_within(rt_, rig_->bi);
    ASSERT_TRUE(bi) << i;
    held.push_back(std::move(*bi));
  }
  auto refused = client_with(encode_preamble(0, 65, token_));
  EXPECT_TRUE(rig_->log.wait_for("[https] at the live data-connection cap (64); dropping\n"));
  EXPECT_TRUE(reads_to_end(refused));

  held.pop_back();  // both halves of one go: its permit returns
  clients.push_back(client_with(encode_preamble(0, 66, token_)));
  EXPECT_TRUE(receive_within(rt_, rig_->bi));

  auto uni = client_with(encode_preamble(7, 3, token_));
  const std::array<std::uint8_t, 2> data{'o', 'k'};
  ASSERT_TRUE(run_sync(rt_, uni->write(ByteView(data))).has_value());
  auto half = receive_within(rt_, rig_->uni);
  ASSERT_TRUE(half);
  std::array<std::uint8_t, 2> got{};
  EXPECT_EQ(run_sync(rt_, (*half)->read(got)).value_or(0), 2u);
  EXPECT_EQ(got, data);
}

TEST_F(HttpsListener, DataConnectionAfterTheSessionEnded) {
  start();
  rig_->bi.reset();
  auto late = client_with(encode_preamble(0, 4, token_));
  EXPECT_TRUE(rig_->log.wait_for("[https] a data connection arrived after its session ended; dropping\n"));
  EXPECT_EQ(rig_->ctx->live->available(), HTTPS_LIVE_DATA_CAP);  // the dropped pair gave its permit back
}

// A plain TCP connection to the listener that sends nothing; gives the descriptor.
int idle_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto to = *SocketAddress::parse("127.0.0.1", port);
  if (::connect(fd, to.data(), to.size()) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server ended the connection without a byte (EOF or reset).
bool dropped(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(HttpsListener, IdleClientIsDroppedSilentlyAtTheAdmissionLimit) {
  timings_.admission_limit = std::chrono::milliseconds(300);
  rig_ = ListenerRig::make(rt_, peers_, token_, timings_);
  start();
  const int fd = idle_client(rig_->port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(dropped(fd));
  ::close(fd);
  EXPECT_TRUE(rig_->log.all().empty());
}

TEST_F(HttpsListener, WithAllAdmissionsPendingANewConnectionIsDroppedAtOnce) {
  start();
  std::vector<int> idle;
  for (std::size_t i = 0; i < HTTPS_MAX_ADMISSIONS; ++i) {
    idle.push_back(idle_client(rig_->port));
    ASSERT_GE(idle.back(), 0);
  }
  // The admission limit is 20 s, so an end within the receive timeout is the drop.
  const int extra = idle_client(rig_->port);
  EXPECT_TRUE(dropped(extra));
  ::close(extra);

  ::close(idle.back());  // its admission ends (the handshake fails)
  idle.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    auto s = client_with(encode_preamble(0, 0, token_));
    admitted = s && receive_within(rt_, rig_->control, std::chrono::milliseconds(200)).has_value();
  }
  EXPECT_TRUE(admitted);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(rig_->log.all().empty());
}

TEST_F(HttpsListener, SixtyFourFailedAcceptsInARowEndTheLoop) {
  timings_.accept_pause = std::chrono::milliseconds(1);
  rig_ = ListenerRig::make(rt_, peers_, token_, timings_);
  auto calls = std::make_shared<std::atomic<int>>(0);
  rig_->ctx->accept_fault = [calls] {
    ++*calls;
    return true;
  };
  start();
  EXPECT_TRUE(eventually([&] { return rig_->tasks.all_ended(); }));
  EXPECT_EQ(calls->load(), 64);
}

TEST(HttpsListenSocket, DualStackAndIpv4Fallback) {
  auto v6 = listen_tcp_dual_stack(0);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->local_address().family(), AF_INET6);
  const std::uint16_t port = v6->local_address().port();
  v6 = fail(ErrorKind::Other, "closed");  // free the port for the fallback below

  const int family = on_sandboxed_thread([] { return refuse_ipv6_sockets(); }, [port] {
    auto v4 = listen_tcp_dual_stack(port);
    return v4 ? v4->local_address().family() : -1;
  });
  EXPECT_EQ(family, AF_INET);
}

// The silence report of a live loopback connection says where the bytes wait: the five the
// dialer wrote lie unread at the accepting end, none at the dialer's.
TEST(TcpSilenceReport, SaysWhichEndHoldsTheBytes) {
  EXPECT_EQ(tcp_silence_report(-1), "");
  auto listener = listen_tcp_dual_stack(0);
  ASSERT_TRUE(listener.has_value());
  TcpSocket dialer(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(dialer.valid());
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(listener->local_address().port());
  ASSERT_EQ(::connect(dialer.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  pollfd ready{listener->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  TcpSocket accepted(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  ASSERT_EQ(::send(dialer.fd(), "hello", 5, MSG_NOSIGNAL), 5);
  pollfd arrived{accepted.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 10'000), 1);
  const std::string at_accepted = tcp_silence_report(accepted.fd());
  const std::string at_dialer = tcp_silence_report(dialer.fd());
  EXPECT_TRUE(at_accepted.starts_with("tcp: 5 bytes unread, ")) << at_accepted;
  EXPECT_TRUE(at_dialer.starts_with("tcp: 0 bytes unread, ")) << at_dialer;
  EXPECT_NE(at_dialer.find("; last data in "), std::string::npos) << at_dialer;
}

}  // namespace
}  // namespace quarn
