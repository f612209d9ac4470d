// Pairing through a stub of the hub's TCP relay: the dialer's time limit and error texts, the
// listener's park loop (retry pause, parking again after each pairing, refusing a foreign token,
// giving up on a relay that is gone).

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/ports.hpp"
#include "transport/https/dial.hpp"
#include "transport/https/listener.hpp"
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

// Parking gives up only on a relay that is gone: one that was reached and then refuses
// connections ends every park task after the gone limit (the channels then close); one never
// reached is retried as long as the set-up waits, and one that takes connections and drops them
// is alive however long that goes on.
TEST_F(HttpsRelay, ParkingGivesUpOnlyOnARelayThatIsGone) {
  enum class Relay { NeverThere, DropsEveryClient, Goes };
  struct Case {
    const char* name;
    Relay relay;
    bool tasks_end;
  };
  for (const Case c : {Case{"never there", Relay::NeverThere, false},
                       Case{"dropping every client", Relay::DropsEveryClient, false},
                       Case{"gone after it was reached", Relay::Goes, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<StubRelay> relay;
    SocketAddress target = *SocketAddress::parse("127.0.0.1", free_tcp_port());
    if (c.relay != Relay::NeverThere) {
      relay.emplace(rt_);
      relay->set_drop_all(true);
      target = relay->address();
    }
    HttpsTimings timings;
    timings.park_retry = std::chrono::milliseconds(20);
    timings.relay_gone_limit = std::chrono::milliseconds(300);
    auto rig = ListenerRig::make(rt_, peers_, token_, timings);
    for (int i = 0; i < 3; ++i) rig->start_park(rt_, target);
    rig->ctx.reset();  // the tasks hold the channels' senders alone, as in a connection set-up
    switch (c.relay) {
      case Relay::NeverThere:
        // A bounded look for an end that must not come.
        std::this_thread::sleep_for(timings.relay_gone_limit * 5);
        break;
      case Relay::DropsEveryClient:
        // Many times the gone limit of attempts that reached the relay.
        EXPECT_TRUE(eventually([&] { return relay->connections() >= 60; }, std::chrono::seconds(30)));
        break;
      case Relay::Goes:
        ASSERT_TRUE(eventually([&] { return relay->connections() >= 3; }));
        relay.reset();
        EXPECT_TRUE(eventually([&] { return rig->tasks.all_ended(); }));
        EXPECT_FALSE(receive_within(rt_, rig->bi, std::chrono::seconds(5)));
        break;
    }
    EXPECT_EQ(rig->tasks.all_ended(), c.tasks_end);
    EXPECT_TRUE(rig->log.all().empty());
    rig->tasks.stop();
  }
}

// While a relay once reached stays away the park pause doubles up to its bound, so a dead hub is
// not redialled every half second for the whole gone limit; a reached relay, or one never reached,
// keeps the plain pause.
TEST(ParkRetryPause, BacksOffWhileTheRelayStaysAway) {
  HttpsTimings t;
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases = {
      {0, std::chrono::milliseconds(500)},  {1, std::chrono::milliseconds(500)},  {2, std::chrono::milliseconds(1000)},
      {3, std::chrono::milliseconds(2000)}, {4, std::chrono::milliseconds(4000)}, {5, std::chrono::milliseconds(4000)},
      {1000, std::chrono::milliseconds(4000)},
  };
  for (const auto& [misses, pause] : cases) EXPECT_EQ(park_retry_pause(t, misses), pause) << misses;
  // Redials of a relay gone for the whole default limit: a handful instead of sixty.
  std::chrono::milliseconds waited{0};
  std::uint32_t redials = 0;
  while (waited < t.relay_gone_limit) waited += park_retry_pause(t, ++redials);
  EXPECT_LE(redials, 12u);
  // A bound below the plain pause never shortens it.
  t.park_retry_max = std::chrono::milliseconds(100);
  EXPECT_EQ(park_retry_pause(t, 9), std::chrono::milliseconds(500));
}

// A park task whose relay went away (its port closed, as when the hub is killed) redials less and
// less often until the gone limit. Judged on the attempts themselves: each pause between two
// failed attempts lasts at least the backed-off pause (a busy machine only lengthens them), so the
// count over the gone limit stays within what the doubling allows, where a plain pause would
// redial some 150 times.
TEST_F(HttpsRelay, ARelayThatWentAwayIsRedialledLessAndLessOften) {
  using Clock = std::chrono::steady_clock;
  auto relay = std::make_unique<StubRelay>(rt_);
  relay->set_drop_all(true);
  HttpsTimings timings;
  timings.park_retry = std::chrono::milliseconds(20);
  timings.park_retry_max = std::chrono::milliseconds(160);
  timings.relay_gone_limit = std::chrono::milliseconds(3000);
  auto rig = ListenerRig::make(rt_, peers_, token_, timings);
  std::mutex mu;
  std::vector<Clock::time_point> attempts;
  rig->ctx->on_park_attempt = [&] {
    std::lock_guard lock(mu);
    attempts.push_back(Clock::now());
  };
  rig->start_park(rt_, relay->address());
  rig->ctx.reset();
  ASSERT_TRUE(eventually([&] { return relay->connections() >= 3; }));
  relay.reset();
  // Every attempt from here on finds the port closed; one under way at the kill may have reached it.
  const auto killed = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig->tasks.all_ended(); }, std::chrono::seconds(60)));

  std::lock_guard lock(mu);
  std::vector<Clock::time_point> missed;
  for (const auto t : attempts)
    if (t >= killed) missed.push_back(t);
  // The first miss starts the gone limit, so at least one more attempt follows it.
  ASSERT_GE(missed.size(), 2u);
  // Before attempt i at least i misses came in a row: the first pause shorter than theirs.
  std::size_t short_pause = 0;
  for (std::size_t i = 1; i < missed.size() && short_pause == 0; ++i)
    if (missed[i] - missed[i - 1] < park_retry_pause(timings, static_cast<std::uint32_t>(i))) short_pause = i;
  EXPECT_EQ(short_pause, 0u) << "the pause before attempt " << short_pause << " did not back off";
  // The task ends at the first attempt past the gone limit: the pauses before it add up to it.
  std::chrono::milliseconds span{0};
  std::size_t allowed = 1;
  while (span < timings.relay_gone_limit) span += park_retry_pause(timings, static_cast<std::uint32_t>(allowed++));
  EXPECT_LE(missed.size(), allowed) << "redials after the relay went away";
}

// The hub dies under a paired connection: once the relay has been gone for the limit, the
// listener's accepts fail with the closed kind instead of waiting for ever.
TEST_F(HttpsRelay, AConnectionWhoseRelayIsGoneReportsItsEnd) {
  auto relay = std::make_unique<StubRelay>(rt_);
  HttpsTimings timings;
  timings.park_retry = std::chrono::milliseconds(20);
  timings.relay_gone_limit = std::chrono::milliseconds(1000);
  auto rig = ListenerRig::make(rt_, peers_, token_, timings);
  for (int i = 0; i < 4; ++i) rig->start_park(rt_, relay->address());
  rig->ctx.reset();
  auto accept = [](ListenerRig* r, std::string fp) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    co_return co_await https_accept_control(std::move(r->control), std::move(r->bi), std::move(r->uni),
                                            std::move(r->tasks), std::move(fp), false);
  };
  std::promise<Result<std::shared_ptr<HttpsConn>>> lp;
  asio::co_spawn(rt_.executor(), accept(rig.get(), peers_.dialer.fingerprint),
                 [&lp](std::exception_ptr, Result<std::shared_ptr<HttpsConn>> r) { lp.set_value(r); });
  auto go = [](SocketAddress t, TlsIdentity id, std::string fp, PairingToken tok,
               HttpsTimings timings) -> asio::awaitable<Result<std::shared_ptr<HttpsConn>>> {
    HttpsDialOptions options;
    options.timings = timings;
    std::vector<LocalInterface> no_lanes;
    auto connecting = https_connect(std::move(no_lanes), t, id, std::move(fp), tok, true, options);
    co_return co_await std::move(connecting);
  };
  auto dialer = run_sync(rt_, go(relay->address(), peers_.dialer, peers_.listener.fingerprint, token_, timings));
  ASSERT_TRUE(dialer.has_value()) << dialer.error().message;
  auto listener = lp.get_future().get();
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  auto control = run_sync(rt_, (*listener)->accept_bi());
  ASSERT_TRUE(control.has_value());

  const auto killed = std::chrono::steady_clock::now();
  relay.reset();  // every relayed connection and the relay's port close at once
  auto limited = [](std::shared_ptr<HttpsConn> conn) -> asio::awaitable<std::optional<Result<BiStream>>> {
    auto op = conn->accept_bi();
    auto limited_op = detail::with_limit(std::chrono::seconds(20), std::move(op));
    co_return co_await std::move(limited_op);
  };
  auto accepted = run_sync(rt_, limited(*listener));
  ASSERT_TRUE(accepted) << "accept_bi still waiting 20 s after the relay went";
  ASSERT_FALSE(accepted->has_value());
  EXPECT_EQ(accepted->error().kind, ErrorKind::Closed);
  EXPECT_EQ(accepted->error().message, "https: connection closed");
  EXPECT_GE(std::chrono::steady_clock::now() - killed, timings.relay_gone_limit);
  auto uni = run_sync(rt_, (*listener)->accept_uni());
  ASSERT_FALSE(uni.has_value());
  EXPECT_EQ(uni.error().kind, ErrorKind::Closed);
}

}  // namespace
}  // namespace quarn
