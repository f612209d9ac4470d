// The BBRv3-style controller driven by a deterministic feeder of synthetic sends, acknowledgements,
// losses and round ends.

#include <cmath>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "transport/cc/bbr3.hpp"

// Counting allocator hook: every plain new/delete of this test program goes through malloc/free,
// and the calls made on the counting thread are counted.
namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;

void* counted_alloc(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quarn::cc {
namespace {

using namespace std::chrono_literals;

// Drives one controller on a synthetic clock; packet numbers count up from 1.
struct Feeder {
  Bbr3Controller c;
  Instant t0 = Instant{} + 1h;
  Instant now = t0;
  std::uint64_t pn = 0;
  RttEstimate rtt{100ms, 100ms, 100ms};

  explicit Feeder(std::uint16_t mtu = 1200) : c(Instant{} + 1h, mtu) {}

  void at(Duration d) { now = t0 + d; }
  void send(std::uint64_t bytes) { c.on_sent(now, bytes, ++pn); }
  void ack(std::uint64_t bytes, bool app_limited = false) { c.on_ack(now, now, bytes, app_limited, rtt); }
  void lose(std::uint64_t bytes, bool persistent = false) { c.on_congestion_event(now, now, persistent, bytes); }
  // Ends the round: everything sent so far is acknowledged.
  void end_round(std::uint64_t in_flight) { c.on_end_acks(now, in_flight, false, pn); }

  // Two 10,000-byte packets 1 ms apart and two acknowledgements 1 ms apart: one sample of
  // 10,000,000 bytes/s; with the 100 ms minimum RTT the BDP is 1,000,000 bytes.
  void sample_10mbps(Duration start) {
    at(start);
    send(10'000);
    at(start + 1ms);
    send(10'000);
    at(start + 2ms);
    ack(10'000);
    at(start + 3ms);
    ack(10'000);
  }
};

TEST(Bbr3, InitialWindowAndTheMtuFloor) {
  Feeder f(1500);
  EXPECT_EQ(f.c.window(), 38'400u);
  EXPECT_EQ(f.c.initial_window(), 38'400u);
  EXPECT_EQ(Bbr3Factory().build(f.now, 1500)->window(), 38'400u);

  // Lossy rounds without a model shrink inflight_hi by 30 % each time, down to 4 x MTU and no further.
  for (int round = 0; round < 20; ++round) {
    f.at(std::chrono::milliseconds(round));
    f.send(1500);
    f.ack(1500, true);
    f.lose(1500);
    f.end_round(0);
    EXPECT_GE(f.c.window(), 6'000u) << "round " << round;
  }
  EXPECT_EQ(f.c.inflight_hi(), 6'000u);
  EXPECT_EQ(f.c.window(), 6'000u);
  f.lose(1500, true);
  EXPECT_EQ(f.c.window(), 6'000u);
  f.c.on_mtu_update(1200);
  EXPECT_EQ(f.c.min_window(), 4'800u);
}

TEST(Bbr3, StartupWithoutSamplesGrowsByWhatIsAcknowledgedUpToTheStartupGain) {
  Feeder f;
  f.ack(1000);
  EXPECT_EQ(f.c.cwnd(), 39'400u);
  for (int i = 0; i < 100; ++i) f.ack(1200);
  EXPECT_EQ(f.c.cwnd(), 106'368u);
  EXPECT_EQ(f.c.window(), 106'368u);
  EXPECT_EQ(f.c.max_bandwidth(), 0u);
  EXPECT_EQ(f.c.state(), Bbr3State::Startup);
}

TEST(Bbr3, TwoAcknowledgementsAtTheSameInstantGiveAtMostOneSample) {
  Feeder f;
  f.sample_10mbps(0ms);
  EXPECT_EQ(f.c.max_bandwidth(), 10'000'000u);
  // Without elapsed time the acknowledgement rate is 0, however many bytes: no sample.
  f.ack(50'000'000);
  EXPECT_EQ(f.c.max_bandwidth(), 10'000'000u);
  // The first acknowledgement ever has no previous one to measure against.
  Feeder g;
  g.send(10'000);
  g.at(1ms);
  g.send(10'000);
  g.at(2ms);
  g.ack(10'000);
  EXPECT_EQ(g.c.max_bandwidth(), 0u);
}

TEST(Bbr3, ApplicationLimitedAcknowledgementsNeverRaiseTheFilter) {
  Feeder f;
  f.sample_10mbps(0ms);
  f.at(4ms);
  f.send(10'000);
  f.at(4ms + 100us);
  f.send(10'000);
  f.at(5ms);
  f.ack(100'000, true);  // about 50,000,000 bytes/s
  EXPECT_EQ(f.c.max_bandwidth(), 10'000'000u);
  f.at(6ms);
  f.ack(100'000, false);  // about 100,000,000 bytes/s
  EXPECT_GT(f.c.max_bandwidth(), 90'000'000u);
}

TEST(Bbr3, TooLossyAboveTwoPercent) {
  struct Case {
    std::uint64_t acked, lost;
    bool too_lossy;
  } cases[] = {{97'000, 3'000, true}, {98'000, 2'000, false}, {0, 5'000, false}, {100'000, 0, false}};
  for (const auto& k : cases) {
    EXPECT_EQ(bbr3_too_lossy(k.acked, k.lost), k.too_lossy) << k.acked << "/" << k.lost;

    // In Startup a lossy round with a model ends Startup at once.
    Feeder f;
    f.sample_10mbps(0ms);
    f.end_round(0);
    ASSERT_EQ(f.c.state(), Bbr3State::Startup);
    f.at(10ms);
    f.send(1200);
    if (k.acked) f.ack(k.acked);
    f.lose(k.lost);
    f.end_round(10'000'000);
    EXPECT_EQ(f.c.state(), k.too_lossy ? Bbr3State::Drain : Bbr3State::Startup) << k.acked << "/" << k.lost;
  }
}

TEST(Bbr3, InflightHiFallsByThirtyPercentButNotBelowTheBdp) {
  Feeder f;
  f.sample_10mbps(0ms);
  ASSERT_EQ(f.c.bdp(), 1'000'000u);
  f.lose(1200);
  f.end_round(5'000'000);
  EXPECT_EQ(f.c.inflight_hi(), 1'400'000u);
  EXPECT_EQ(f.c.metrics().ssthresh, 1'400'000u);
  f.lose(1200);
  f.end_round(5'000'000);
  EXPECT_EQ(f.c.inflight_hi(), 1'000'000u);
  // A round without loss leaves it alone.
  f.end_round(5'000'000);
  EXPECT_EQ(f.c.inflight_hi(), 1'000'000u);
}

TEST(Bbr3, PersistentCongestionRestartsFromTheMinimumWindow) {
  Feeder f;
  f.sample_10mbps(0ms);
  for (int i = 0; i < 4; ++i) f.end_round(0);  // Startup ends, Drain goes on
  f.lose(1200);
  f.end_round(5'000'000);
  ASSERT_NE(f.c.state(), Bbr3State::Startup);
  ASSERT_TRUE(f.c.inflight_hi());
  f.lose(1200, true);
  EXPECT_EQ(f.c.window(), 4u * 1200u);
  EXPECT_EQ(f.c.state(), Bbr3State::Startup);
  EXPECT_FALSE(f.c.inflight_hi());
}

// From a fresh controller with the 10 MB/s, 100 ms model to ProbeBW_UP, checking each step.
void walk_to_probe_up(Feeder& f) {
  f.sample_10mbps(0ms);
  f.end_round(0);  // full_bw taken
  f.end_round(0);
  f.end_round(0);
  EXPECT_EQ(f.c.state(), Bbr3State::Startup);
  f.end_round(0);  // third round without 25 % growth
  EXPECT_EQ(f.c.state(), Bbr3State::Drain);
  f.at(10ms);
  f.end_round(1'000'001);
  EXPECT_EQ(f.c.state(), Bbr3State::Drain);
  f.end_round(1'000'000);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwDown);
  EXPECT_EQ(f.c.max_bandwidth(), 10'000'000u);  // the filter slot moved on, the estimate stays
  f.end_round(900'001);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwDown);
  f.end_round(900'000);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwCruise);
  f.at(10ms + 2500ms - 1ns);
  f.end_round(0);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwCruise);
  f.at(10ms + 2500ms);
  f.end_round(0);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwRefill);
  f.end_round(0);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwUp);
}

TEST(Bbr3, StateWalkThroughStartupDrainAndTheProbeBwCycle) {
  Feeder f;
  walk_to_probe_up(f);
  for (int i = 0; i < 3; ++i) {
    f.end_round(0);
    EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwUp) << i;
  }
  f.end_round(0);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwDown);
}

TEST(Bbr3, LossEndsProbeBwUpEarly) {
  Feeder f;
  walk_to_probe_up(f);
  f.at(3s);
  f.send(1200);
  f.ack(97'000);
  f.lose(3'000);
  f.end_round(0);
  EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwDown);
}

TEST(Bbr3, ProbeRttAfterFiveSecondsLastsMinRttOrAtLeast200ms) {
  struct Case {
    Duration min_rtt, length;
  } cases[] = {{100ms, 200ms}, {300ms, 300ms}};
  for (const auto& k : cases) {
    Feeder f;
    f.rtt.min_rtt = k.min_rtt;
    f.ack(1200);  // stamps min_rtt at t0
    f.at(5s);
    f.ack(1200);
    EXPECT_EQ(f.c.state(), Bbr3State::Startup);
    f.at(5s + 1ns);
    f.ack(1200);
    EXPECT_EQ(f.c.state(), Bbr3State::ProbeRtt);
    f.ack(1200);
    EXPECT_EQ(f.c.cwnd(), 19'200u);  // half the default model
    f.at(5s + 1ns + k.length - 1ns);
    f.end_round(0);
    EXPECT_EQ(f.c.state(), Bbr3State::ProbeRtt);
    f.at(5s + 1ns + k.length);
    f.end_round(0);
    EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwDown);
    // The stamp moved to the end of ProbeRTT: 5 s from there, not from t0.
    f.at(5s + 1ns + k.length + 5s);
    f.ack(1200);
    EXPECT_EQ(f.c.state(), Bbr3State::ProbeBwDown);
  }
}

TEST(Bbr3, CloneIsIndependentOfTheOriginal) {
  Feeder f;
  f.sample_10mbps(0ms);
  f.lose(1200);
  f.end_round(5'000'000);
  auto copy = f.c.clone();
  auto* concrete = std::any_cast<Bbr3Controller*>(copy->as_any());
  ASSERT_NE(concrete, nullptr);
  ASSERT_NE(concrete, &f.c);
  EXPECT_EQ(concrete->inflight_hi(), f.c.inflight_hi());
  const auto window = copy->window();

  f.lose(1200, true);
  EXPECT_EQ(copy->window(), window);
  EXPECT_EQ(concrete->inflight_hi(), 1'400'000u);
  EXPECT_EQ(concrete->state(), Bbr3State::Drain);
  concrete->on_mtu_update(9000);
  EXPECT_EQ(f.c.min_window(), 4800u);
}

TEST(Bbr3, PacingRateIsEightTimesTheBandwidth) {
  Feeder f;
  EXPECT_EQ(f.c.metrics().pacing_rate, 0u);
  EXPECT_FALSE(f.c.metrics().ssthresh);
  f.sample_10mbps(0ms);
  const CcMetrics m = f.c.metrics();
  EXPECT_EQ(m.pacing_rate, 80'000'000u);
  EXPECT_EQ(m.congestion_window, f.c.window());
}

TEST(Bbr3, SaturatingConversion) {
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(12.9), 12u);
}

TEST(Bbr3, SentAndAcknowledgedDoNotAllocate) {
  Feeder f;
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 10'000; ++i) {
    f.at(std::chrono::microseconds(i * 10));
    f.send(1200);
    f.ack(1200, i % 7 == 0);
    if (i % 13 == 0) f.lose(1200);
    if (i % 10 == 0) f.end_round(50'000);
    (void)f.c.window();
    (void)f.c.metrics();
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
  // The hook does see allocations.
  g_counting = true;
  auto copy = f.c.clone();
  g_counting = false;
  EXPECT_EQ(g_allocations, 1u);
}

}  // namespace
}  // namespace quarn::cc
