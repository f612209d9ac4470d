// Pairing through a stub of the hub's TCP relay: the dialer's time limit and error texts, the
// listener's park loop (retry pause, parking again after each pairing, refusing a foreign token).

#include <gtest/gtest.h>

#include "tests/support/ports.hpp"
#include "transport/https/dial.hpp"
#include "transport/tests/https_fixture.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
namespace asio = boost::asio;

class HttpsRelay : public ::testing::Test {
 protected:
  void SetUp() override { peers_ = Peers::make(); }

  Result<std::shared_ptr<TlsStream>> relay_dial(SocketAddress relay, std::chrono::milliseconds limit,
                                               std::uint16_t index = 1) {
    auto go = [](SocketAddress r, TlsContext ctx, PairingToken tok, std::uint16_t i,
                 std::chrono::milliseconds l) -> asio::awaitable<Result<std::shared_ptr<TlsStream>>> {
      co_return co_await dial_relay_stream_conn(r, ctx, "quarn", tok, 0, i, l);
    };
    return run_sync(rt_, go(relay, peers_.client_ctx, token_, index, limit));
  }

  Runtime rt_{4};
  Peers peers_;
  PairingToken token_ = token_of(5);
};

TEST_F(HttpsRelay, NoPartnerWithinTheLimit) {
  StubRelay relay(rt_);
  auto r = relay_dial(relay.address(), std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "https relay: no partner connection (peer not parked at the relay)");
  EXPECT_EQ(relay.connections(), 1u);  // connect and handshake went through; nobody was parked
}

TEST_F(HttpsRelay, RefusedRelayAndTheListenersRetries) {
  const std::uint16_t port = free_tcp_port();
  auto r = relay_dial(*SocketAddress::parse("127.0.0.1", port), std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "https relay connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");

  // A relay that drops every client: the listener keeps parking, silently.
  StubRelay relay(rt_);
  relay.set_drop_all(true);
  HttpsTimings timings;
  timings.park_retry = std::chrono::milliseconds(50);
  auto rig = ListenerRig::make(rt_, peers_, token_, timings);
  rig->start_park(rt_, relay.address());
  EXPECT_TRUE(eventually([&] { return relay.connections() >= 4; }));
  EXPECT_TRUE(rig->log.all().empty());
  rig->tasks.stop();
}

TEST_F(HttpsRelay, ParksAgainAfterEachPairingAndRefusesAForeignToken) {
  StubRelay relay(rt_);
  auto rig = ListenerRig::make(rt_, peers_, token_);
  rig->start_park(rt_, relay.address());
  ASSERT_TRUE(eventually([&] { return relay.waiting(1) == 1; }));

  for (std::uint16_t i = 1; i <= 3; ++i) {
    auto s = relay_dial(relay.address(), std::chrono::seconds(10), i);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_TRUE(receive_within(rt_, rig->bi));
  }
  EXPECT_EQ(relay.pairings(), 3u);

  // Paired under the right key, but the preamble names another transfer.
  auto foreign = [](SocketAddress r, TlsContext ctx, PairingToken key) -> asio::awaitable<bool> {
    auto sock = co_await connect_tcp(r, std::nullopt);
    if (!sock) co_return false;
    const RelayHandshake hello = encode_relay_handshake(RelayRole::Dialer, key);
    if (!co_await write_plain(*sock, ByteView(hello))) co_return false;
    auto tls = co_await TlsStream::handshake(std::move(*sock), ctx, TlsStream::Role::Client, std::string("quarn"));
    if (!tls) co_return false;
    co_return (co_await send_preamble(**tls, 0, 9, token_of(77))).has_value();
  };
  ASSERT_TRUE(run_sync(rt_, foreign(relay.address(), peers_.client_ctx, token_)));
  EXPECT_TRUE(rig->log.wait_for("[https] dropping an accepted connection: preamble token mismatch"));
  auto after = relay_dial(relay.address(), std::chrono::seconds(10), 10);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_TRUE(receive_within(rt_, rig->bi));
}

}  // namespace
}  // namespace quarn
