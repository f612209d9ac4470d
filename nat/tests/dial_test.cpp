// The dial tasks on loopback: the TCP probe with its stagger and its failure texts, and the pinned
// QUIC dial from one interface with its pin refusal and its time limit.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nat/dial.hpp"
#include "signal/tests/client_support.hpp"
#include "transport/pin.hpp"
#include "transport/tests/quic_loopback.hpp"
#include "tests/support/ports.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A TCP listener on 127.0.0.1 with a backlog of `backlog`; closed when dropped.
struct Listener {
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto any = *SocketAddress::parse("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd, any.data(), any.size()), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    address = SocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  SocketAddress address;
};

class HttpsDial : public ::testing::Test {
 protected:
  Runtime rt{2};
};

TEST_F(HttpsDial, ReachableListenerGivesItsAddress) {
  Listener l;
  auto r = testing::run(rt, https_dial_attempt(l.address, 0));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, l.address);
}

TEST_F(HttpsDial, ClosedPortGivesTheSystemText) {
  const auto port = testing::free_tcp_port();
  const auto closed = *SocketAddress::parse("127.0.0.1", port);
  auto r = testing::run(rt, https_dial_attempt(closed, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("https connect 127.0.0.1:{}: Connection refused", port));
}

TEST_F(HttpsDial, SilentPeerTimesOut) {
  // A full accept queue drops further connection attempts unanswered.
  Listener full(0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, full.address.data(), full.address.size()), 0);
  auto r = testing::run(rt, https_dial_attempt(full.address, 0, {.tcp_connect = 300ms}));
  ::close(filler);
  if (r) GTEST_SKIP() << "this kernel answered past a full accept queue";
  EXPECT_EQ(r.error().message, fmt::format("https connect {}: no response (timed out)", full.address.to_string()));
}

TEST_F(HttpsDial, FourthAddressStartsAfter900ms) {
  Listener l;
  const auto start = std::chrono::steady_clock::now();
  auto r = testing::run(rt, https_dial_attempt(l.address, 3));
  ASSERT_TRUE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

class QuicDial : public ::testing::Test {
 protected:
  // A listening endpoint on 127.0.0.1 pinned to the client's certificate, accepting in the background.
  void SetUp() override {
    auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
    ASSERT_TRUE(scfg);
    server = make_quic_endpoint_on(rt.executor(), testing::loopback_socket(rt), *scfg);
  }
  std::shared_ptr<QuicClientConfig> pinned_to(const std::string& fp) {
    auto c = quic_client_config(ids.client, fp, build_crypto_provider(CipherPolicy{}));
    EXPECT_TRUE(c);
    return *c;
  }
  // Takes the listener's side of a dialled connection, drops the dialled one and waits until the
  // listener's side has seen the close, so that no handshake outlives the test.
  void finish_pair(std::shared_ptr<QuicConnection> dialled) {
    auto accepted = testing::run(rt, server->accept());
    ASSERT_TRUE(accepted) << accepted.error().message;
    dialled.reset();
    wait_closed(*accepted);
  }
  void wait_closed(std::shared_ptr<QuicConnection> c) {
    testing::run(rt, [](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<bool> {
      co_await conn->closed();
      co_return true;
    }(std::move(c)));
  }
  static LocalInterface loopback(std::optional<std::string> name) {
    return {std::nullopt, std::move(name), *SocketAddress::parse("127.0.0.1", 0)};
  }

  Runtime rt{4};
  testing::Identities ids = testing::Identities::make();
  std::shared_ptr<QuicEndpoint> server;
};

TEST_F(QuicDial, ConnectsAndLabelsTheSubflow) {
  auto named = testing::run(rt, quic_dial(server->local_address(), loopback("lo-test"), pinned_to(ids.server.fingerprint)));
  ASSERT_TRUE(named) << named.error().message;
  ASSERT_TRUE(*named);
  EXPECT_EQ((*named)->label, "lo-test");
  ASSERT_TRUE((*named)->conn);
  finish_pair(std::move((*named)->conn));

  auto unnamed = testing::run(rt, quic_dial(server->local_address(), loopback(std::nullopt), pinned_to(ids.server.fingerprint)));
  ASSERT_TRUE(unnamed && *unnamed);
  EXPECT_EQ((*unnamed)->label, "127.0.0.1");
  finish_pair(std::move((*unnamed)->conn));
}

TEST_F(QuicDial, WrongFingerprintFailsThePin) {
  auto r = testing::run(rt, quic_dial(server->local_address(), loopback("lo"), pinned_to(ids.client.fingerprint)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(PIN_MISMATCH_TEXT), std::string::npos) << r.error().message;
  // The listener's side of the refused handshake has ended as well.
  EXPECT_FALSE(testing::run(rt, server->accept()));
}

TEST_F(QuicDial, SilentPeerGivesNothingAtTheLimit) {
  // Bound but never read: the handshake gets no answer.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto any = *SocketAddress::parse("127.0.0.1", 0);
  ASSERT_EQ(::bind(fd, any.data(), any.size()), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const SocketAddress to(reinterpret_cast<sockaddr*>(&ss), len);
  auto r = testing::run(rt, quic_dial(to, loopback("lo"), pinned_to(ids.server.fingerprint), {.quic_handshake = 300ms}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);

  ::close(fd);
}

}  // namespace
}  // namespace quarn
