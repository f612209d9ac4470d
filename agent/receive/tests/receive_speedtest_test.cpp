// The receiving side of the in-session speed test: the peak window and the stored figure on their
// own, then whole runs over a loopback QUIC pair whose sender opens the test streams, with a clock
// whose 10 s accept wait ends only when the test says so.

#include "agent/receive/receive_speedtest.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/receive/tests/receive_rig.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn::testing::await_condition;
using quarn::testing::run_on;
using Instant = std::chrono::steady_clock::time_point;

TEST(PeakWindow, NeedsFourTenthsOfASecondAndKeepsSixSamples) {
  const Instant t0(100s);
  PeakWindow w;
  // 1 MB/s for 0.3 s: too short for a rate.
  for (int i = 0; i <= 3; ++i) w.add(t0 + i * 100ms, static_cast<std::uint64_t>(i) * 100'000);
  EXPECT_EQ(w.peak(), 0.0);
  w.add(t0 + 400ms, 400'000);
  EXPECT_DOUBLE_EQ(w.peak(), 1e6);
  // Then 5 MB/s; with six samples kept, the rate is over the newest 0.5 s only.
  std::uint64_t bytes = 400'000;
  for (int i = 5; i <= 10; ++i) {
    bytes += 500'000;
    w.add(t0 + i * 100ms, bytes);
  }
  EXPECT_DOUBLE_EQ(w.peak(), 5e6);
  // A counter that stands still adds nothing.
  PeakWindow still;
  for (int i = 0; i < 8; ++i) still.add(t0 + i * 100ms, 7);
  EXPECT_EQ(still.peak(), 0.0);
}

TEST(PeakWindow, StoredFigure) {
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(speed_test_result(5e6, 1000, 1.0), 5'000'000);
  EXPECT_EQ(speed_test_result(0.0, 1000, 0.5), 2000);
  EXPECT_EQ(speed_test_result(0.0, 1000, 0.0), 0);
  EXPECT_EQ(speed_test_result(std::numeric_limits<double>::quiet_NaN(), 0, 0.0), 0);
  EXPECT_EQ(speed_test_result(1e30, 0, 1.0), top);
  EXPECT_EQ(speed_test_result(0.0, std::numeric_limits<std::uint64_t>::max(), 1e-12), top);
}

// One test stream's reader, event by event: it reads until the stream ends, fails or the record
// is cancelled, and keeps exactly one read in flight meanwhile.
TEST(DrainStep, ReadsOneAtATimeUntilTheEndAFailureOrACancel) {
  DrainState st;
  DrainStep step = drain_step(st, DrainTick{}, false);
  EXPECT_TRUE(step.read_next);  // the first look starts the first read
  EXPECT_FALSE(drain_step(st, DrainTick{}, false).read_next);
  step = drain_step(st, DrainRead{std::size_t{1000}}, false);
  EXPECT_EQ(step.counted, 1000u);
  EXPECT_TRUE(step.read_next);
  EXPECT_FALSE(step.done);
  step = drain_step(st, DrainRead{std::size_t{24}}, false);
  EXPECT_EQ(st.total, 1024u);

  struct Case {
    const char* what;
    DrainEvent event;
    bool cancel;
  };
  const Case endings[] = {
      {"end of stream", DrainRead{std::size_t{0}}, false},
      {"read failure", DrainRead{io_fail(IoErrorKind::ConnectionReset, "reset")}, false},
      {"cancel seen on a tick", DrainTick{}, true},
      {"cancel seen with a read", DrainRead{std::size_t{50}}, true},
      {"reader cancelled", DrainCancelled{}, false},
  };
  for (const Case& c : endings) {
    DrainState reading{true, 1024};
    step = drain_step(reading, c.event, c.cancel);
    EXPECT_TRUE(step.done) << c.what;
    EXPECT_EQ(step.counted, 0u) << c.what;
    EXPECT_FALSE(step.read_next) << c.what;
    EXPECT_EQ(reading.total, 1024u) << c.what;
  }
}

// Time stands still except when the accept wait (the only wait of a second or more) ends: that
// happens once `may_time_out` holds, and moves the clock by `timeout_advance`. Shorter waits take a
// real millisecond.
class TestClock final : public PaceClock {
 public:
  std::function<bool()> may_time_out = [] { return false; };
  std::chrono::nanoseconds timeout_advance{0};
  std::function<void()> on_first_now;
  std::atomic<int> timeouts{0};

  Instant now() override {
    if (!first_.exchange(true) && on_first_now) on_first_now();
    return Instant(100s) + std::chrono::nanoseconds(offset_.load());
  }
  asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    if (d < 1s) {
      co_await quarn::testing::sleep_for(1ms);
      co_return;
    }
    auto allowed = may_time_out;
    if (!co_await await_condition(allowed)) ADD_FAILURE() << "the accept wait was never allowed to end";
    offset_ += timeout_advance.count();
    ++timeouts;
  }

 private:
  std::atomic<bool> first_{false};
  std::atomic<std::int64_t> offset_{0};
};

constexpr std::uint64_t PIECE = 256 * 1024;

// Opens `count` streams on the sender's side and writes `bytes` on each, then finishes it.
asio::awaitable<void> open_test_streams(Runtime& rt, std::shared_ptr<const DataConn> conn, int count,
                                        std::uint64_t bytes) {
  for (int i = 0; i < count; ++i) {
    auto s = co_await conn->open_bi();
    if (!s) {
      ADD_FAILURE() << "open_bi: " << s.error().message;
      co_return;
    }
    auto write = [](BiStream stream, std::uint64_t n) -> asio::awaitable<void> {
      std::vector<std::uint8_t> data(n, 0x5A);
      (void)co_await quarn::testing::send_all(*stream.send, data);
      (void)co_await stream.send->finish();
    };
    asio::co_spawn(rt.executor(), write(std::move(*s), bytes), asio::detached);
  }
}

struct PhaseRun {
  int requested = 0;
  int opened = 0;
  std::uint64_t per_stream = PIECE;
  PaceClock* clock = nullptr;  // the system clock when null
};

void run_phase(Runtime& rt, const std::shared_ptr<ProgressMeter>& meter, const PhaseRun& r) {
  auto ids = quarn::testing::Identities::make();
  run_on(rt, [&]() -> asio::awaitable<void> {
    quarn::testing::QuicPair pair = co_await quarn::testing::connect_quic_pair(rt, ids);
    CO_ASSERT_TRUE(pair);
    co_await open_test_streams(rt, pair.sender, r.opened, r.per_stream);
    const std::uint64_t size = r.per_stream * static_cast<std::uint64_t>(r.opened);
    if (r.clock) co_await drive_receive_phase(pair.receiver, size, static_cast<std::uint64_t>(r.requested), meter, *r.clock);
    else co_await drive_receive_phase(pair.receiver, size, static_cast<std::uint64_t>(r.requested), meter);
    pair.sender->close(0, quarn::testing::bytes("done"));
    pair.receiver->close(0, quarn::testing::bytes("done"));
  }());
}

TEST(ReceivePhase, LoopbackRateAboveZero) {
  Runtime rt(4);
  auto meter = std::make_shared<ProgressMeter>();
  run_phase(rt, meter, PhaseRun{.requested = 2, .opened = 2, .per_stream = 16 * PIECE});
  EXPECT_GT(meter->speedtest_bps.load(), 0);
  EXPECT_FALSE(meter->speedtest_running.load());
  EXPECT_EQ(meter->transferred_bytes.load(), 32 * PIECE);
  EXPECT_EQ(meter->done_bytes.load(), 32 * PIECE);
  EXPECT_EQ(meter->total_bytes.load(), 32 * PIECE);
}

// Enough streams arrive, so no accept wait ever ends: 0 asks for 1, 40 for at most 16.
TEST(ReceivePhase, StreamCountLimits) {
  struct Case {
    int requested, opened, measured;
  };
  for (const Case c : {Case{0, 2, 1}, Case{40, 17, 16}}) {
    Runtime rt(4);
    auto meter = std::make_shared<ProgressMeter>();
    TestClock clock;
    run_phase(rt, meter, PhaseRun{.requested = c.requested, .opened = c.opened, .clock = &clock});
    EXPECT_EQ(clock.timeouts.load(), 0) << c.requested;
    EXPECT_EQ(meter->transferred_bytes.load(), PIECE * static_cast<std::uint64_t>(c.measured)) << c.requested;
    EXPECT_FALSE(meter->speedtest_running.load());
  }
}

// Two of three streams come: one accept wait ends (after the two were read), and 0.2 s is too short
// for a peak, so the average is stored.
TEST(ReceivePhase, FewerStreamsCostOneWaitAndShortTestsStoreTheAverage) {
  Runtime rt(4);
  auto meter = std::make_shared<ProgressMeter>();
  TestClock clock;
  clock.may_time_out = [meter] { return meter->transferred_bytes.load() == 2 * PIECE; };
  clock.timeout_advance = 200ms;
  run_phase(rt, meter, PhaseRun{.requested = 3, .opened = 2, .clock = &clock});
  EXPECT_EQ(clock.timeouts.load(), 1);
  EXPECT_EQ(meter->transferred_bytes.load(), 2 * PIECE);
  const double elapsed = std::chrono::duration<double>(200ms).count();
  EXPECT_EQ(meter->speedtest_bps.load(), speed_test_result(0.0, 2 * PIECE, elapsed));
  EXPECT_NEAR(static_cast<double>(meter->speedtest_bps.load()), 10.0 * PIECE, 1.0);
  EXPECT_FALSE(meter->speedtest_running.load());
}

// A stopped phase still takes the streams the sender opens, reading none of them; one that never
// comes costs the one accept wait.
TEST(ReceivePhase, CancelBeforeTheFirstAcceptStoresNothing) {
  Runtime rt(4);
  auto meter = std::make_shared<ProgressMeter>();
  meter->speedtest_bps.store(-7);
  TestClock clock;
  clock.on_first_now = [meter] { meter->speedtest_cancel.store(true); };
  clock.may_time_out = [] { return true; };
  run_phase(rt, meter, PhaseRun{.requested = 2, .opened = 1, .clock = &clock});
  EXPECT_EQ(meter->speedtest_bps.load(), -7);
  EXPECT_FALSE(meter->speedtest_running.load());
  EXPECT_EQ(meter->transferred_bytes.load(), 0u);
  EXPECT_EQ(clock.timeouts.load(), 1);
}

// A stop that came while the test was still being asked for is not lost when the phase begins,
// and it is spent by that phase: the next one runs.
TEST(ReceivePhase, AStopRaisedBeforeThePhaseBeganEndsItAndIsSpent) {
  Runtime rt(4);
  auto meter = std::make_shared<ProgressMeter>();
  meter->speedtest_bps.store(-7);
  meter->speedtest_cancel.store(true);
  TestClock first;
  run_phase(rt, meter, PhaseRun{.requested = 2, .opened = 2, .clock = &first});
  EXPECT_EQ(meter->speedtest_bps.load(), -7);
  EXPECT_EQ(meter->transferred_bytes.load(), 0u);
  EXPECT_FALSE(meter->speedtest_running.load());
  EXPECT_FALSE(meter->speedtest_cancel.load());
  run_phase(rt, meter, PhaseRun{.requested = 2, .opened = 2, .per_stream = 16 * PIECE});
  EXPECT_EQ(meter->transferred_bytes.load(), 32 * PIECE);
  EXPECT_GT(meter->speedtest_bps.load(), 0);
}

}  // namespace
}  // namespace quarn
