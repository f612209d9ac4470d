// The fan-out hosting's rule between two lobbies, the hosting run over lobbies whose joins end
// as the table says, and the rate sampling of the receivers' rows.
#include "agent/jobs/fanout_job.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/jobs/fanout_rows.hpp"
#include "agent/jobs/tests/fanout_retry_table.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::fanout_end_text;
using testing::fanout_retry_rows;

TEST(FanoutRetry, EachKindAndAttemptWaitsOrEnds) {
  for (const auto& row : fanout_retry_rows()) {
    SCOPED_TRACE(row.name);
    FanoutRetryRule rule;
    std::vector<std::chrono::milliseconds> waits;
    bool ended = false;
    for (std::size_t i = 0; i < row.ends.size(); ++i) {
      auto wait = rule.after(fail(row.ends[i], fanout_end_text(row.ends[i])), false);
      if (!wait) {
        ended = true;
        EXPECT_EQ(i + 1, row.ends.size()) << "ended early";
        break;
      }
      waits.push_back(*wait);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(waits, row.waits);
  }
}

TEST(FanoutRetry, ALobbyThatServedStartsTheBackOffAgainAndACleanEndReachedTheHub) {
  FanoutRetryRule rule;
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), false), 1000ms);
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), false), 2000ms);
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), true), 1000ms);
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), false), 2000ms);

  // A lobby that ended cleanly had the hub: the hub away after it is waited out.
  FanoutRetryRule clean;
  EXPECT_EQ(clean.after(Result<void>{}, false), 1000ms);
  EXPECT_EQ(clean.after(fail(ErrorKind::Unreachable, "no hub"), false), 2000ms);
  EXPECT_EQ(clean.after(fail(ErrorKind::Conflict, "taken"), false), std::nullopt);
}

TEST(FanoutHosting, LobbiesRunUntilTheRuleEndsTheHosting) {
  for (const auto& row : fanout_retry_rows()) {
    SCOPED_TRACE(row.name);
    std::size_t joins = 0;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t started = 0, ended_lobbies = 0;
    FanoutHostingSeams seams;
    seams.lobby.join = [&](std::string, std::string) -> boost::asio::awaitable<Result<SignalClient>> {
      const ErrorKind kind = row.ends.at(std::min(joins++, row.ends.size() - 1));
      co_return fail(kind, fanout_end_text(kind));
    };
    seams.sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
    FanoutHostingHooks hooks;
    hooks.lobby_started = [&] { ++started; };
    hooks.lobby_ended = [&](const Result<void>& e, std::optional<std::chrono::milliseconds> wait) {
      ++ended_lobbies;
      EXPECT_FALSE(e);
      EXPECT_EQ(wait.has_value(), ended_lobbies < row.ends.size());
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, run_fanout_hosting(FanoutLobbyRequest{}, hooks, seams), boost::asio::use_future);
    io.run();
    Result<void> last = done.get();
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().kind, row.ends.back());
    EXPECT_EQ(last.error().message, fanout_end_text(row.ends.back()));
    EXPECT_EQ(joins, row.ends.size());
    EXPECT_EQ(started, row.ends.size());
    EXPECT_EQ(ended_lobbies, row.ends.size());
    EXPECT_EQ(waits, row.waits);
  }
}

TEST(ReceiverRates, EachRowFollowsItsOwnRecord) {
  const auto t0 = std::chrono::steady_clock::now();
  auto a = std::make_shared<ProgressMeter>();
  auto b = std::make_shared<ProgressMeter>();
  a->total_bytes = 100'000;
  b->total_bytes = 1'400;
  std::vector<FanoutRow> rows(2);
  rows[0].progress = a;
  rows[0].last_sample = t0;
  rows[1].progress = b;
  rows[1].last_sample = t0 + 200ms;  // joined later

  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t a_bytes, b_bytes;
    double a_rate, b_rate;
    std::uint64_t moved;  // what the host delivered to both since the last sample
  };
  const std::vector<Step> steps = {
      {400ms, 4000, 1000, 10000.0, 5000.0, 5000},  // first samples count from each row's creation
      {800ms, 8000, 1000, 10000.0, 1000 / 0.6, 4000},  // b's count stood still: its bytes over its time
      {800ms, 9000, 1000, 10000.0, 1000 / 0.6, 0},     // no time passed: the rates stay, a's move waits
      {1200ms, 9000, 1400, 9000 / 1.2, 1400.0, 1400},  // b's last step still counts
      // A counter that fell counts as nothing moved for its row, and its new count as delivered;
      // b finished.
      {1600ms, 2000, 1400, 0.0, 0.0, 2000},
      {2000ms, 2000, 1400, 0.0, 0.0, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at.count());
    a->done_bytes = st.a_bytes;
    b->done_bytes = st.b_bytes;
    EXPECT_EQ(sample_receivers(rows, t0 + st.at), st.moved);
    EXPECT_NEAR(rows[0].rate, st.a_rate, 1e-6);
    EXPECT_NEAR(rows[1].rate, st.b_rate, 1e-6);
  }
}

// A receiver's count moves once per acknowledged chunk, less often than the rows are sampled: its
// rate is what moved over the window, shown between steps too, and it falls as the window holds
// fewer steps; done, it is 0.
TEST(ReceiverRates, ACountThatMovesInStepsShowsWhatMovedOverTheWindow) {
  const auto t0 = std::chrono::steady_clock::now();
  auto meter = std::make_shared<ProgressMeter>();
  meter->total_bytes = 12'000;
  std::vector<FanoutRow> rows(1);
  rows[0].progress = meter;
  rows[0].last_sample = t0;
  const std::vector<std::tuple<std::chrono::milliseconds, std::uint64_t, double>> samples = {
      {400ms, 0, 0.0},           {800ms, 0, 0.0},
      {1200ms, 4000, 4000 / 1.2}, {1600ms, 4000, 4000 / 1.6}, {2000ms, 4000, 4000 / 2.0},
      {2400ms, 8000, 8000 / 2.4},
      {4400ms, 8000, 4000 / 3.2},   // the window reaches back to the count at 1.2 s
      {4800ms, 12000, 8000 / 3.2},  // and to the one at 1.6 s
      {5200ms, 12000, 0.0},         // done
  };
  std::uint64_t delivered = 0;
  for (const auto& [at, bytes, rate] : samples) {
    SCOPED_TRACE(at.count());
    meter->done_bytes = bytes;
    delivered += sample_receivers(rows, t0 + at);
    EXPECT_NEAR(rows[0].rate, rate, 1e-9);
  }
  EXPECT_EQ(delivered, 12'000u);
}

// A relayed receiver's count moves a whole chunk at a time: one burst a second with nothing
// between, sampled as the job does. Once the window has filled each sample shows the bursts'
// average, never a burst's peak nor the silence between two; when the bytes stop, the rate is 0
// within the window.
TEST(ReceiverRates, ChunkBurstsShowTheirAverageAndAStopFallsToNoneWithinTheWindow) {
  const auto t0 = std::chrono::steady_clock::now();
  constexpr std::uint64_t CHUNK = 4ull << 20;
  auto meter = std::make_shared<ProgressMeter>();
  meter->total_bytes = 100 * CHUNK;
  std::vector<FanoutRow> rows(1);
  rows[0].progress = meter;
  rows[0].last_sample = t0;
  const auto tick = 200ms;
  auto now = t0;
  std::uint64_t delivered = 0;
  for (int i = 1; i <= 100; ++i) {  // 20 s of bursts, the first at 0.6 s
    now += tick;
    if (i % 5 == 3) meter->done_bytes += CHUNK;
    delivered += sample_receivers(rows, now);
    if (tick * i < RATE_WINDOW) continue;  // the first seconds
    EXPECT_GT(rows[0].rate, 0.7 * CHUNK) << "tick " << i;
    EXPECT_LT(rows[0].rate, 1.4 * CHUNK) << "tick " << i;
  }
  EXPECT_EQ(delivered, 20 * CHUNK);

  const auto last_burst = t0 + 19600ms;
  while (now < last_burst + RATE_WINDOW + 2s) {
    now += tick;
    sample_receivers(rows, now);
    if (now >= last_burst + RATE_WINDOW) EXPECT_EQ(rows[0].rate, 0.0) << "ms after the last burst: " << (now - last_burst) / 1ms;
  }
}

// The job's samples carry the running lobby's rows with their own counts and rates; the lobby's end
// drops them, and what the host delivered goes on over every lobby.
TEST(ReceiverRates, TheRowsGoWithTheirLobbyAndTheHostsCountGoesOn) {
  const auto t0 = std::chrono::steady_clock::now();
  auto meter = std::make_shared<ProgressMeter>();
  auto whole = std::make_shared<std::atomic<std::uint64_t>>(0);
  meter->total_bytes = 8000;
  FanoutRows rows;
  rows.add(FanoutReceiverSeen{"#a1", "12345678", meter, whole, true}, t0);
  meter->done_bytes = 4000;
  jobs::Progress p;
  rows.sample(p, t0 + 400ms);
  EXPECT_EQ(p.receivers, (std::vector<jobs::ReceiverRate>{{"#a1", "12345678", true, 4000, 8000, 0, 10000.0}}));
  EXPECT_EQ(p.hosted_bytes, 4000u);

  // Its selection came whole and its record was cleared; then the lobby ended.
  whole->store(1);
  meter->done_bytes = 0;
  meter->total_bytes = 0;
  rows.sample(p, t0 + 800ms);
  EXPECT_EQ(p.receivers, (std::vector<jobs::ReceiverRate>{{"#a1", "12345678", true, 0, 0, 1, 0.0}}));
  rows.clear();
  rows.sample(p, t0 + 1200ms);
  EXPECT_TRUE(p.receivers.empty());
  EXPECT_EQ(p.hosted_bytes, 4000u);
  auto next = std::make_shared<ProgressMeter>();
  next->total_bytes = 1000;
  rows.add(FanoutReceiverSeen{"#b2", "87654321", next, nullptr, false}, t0 + 1200ms);
  next->done_bytes = 1000;
  rows.sample(p, t0 + 1600ms);
  ASSERT_EQ(p.receivers.size(), 1u);
  EXPECT_EQ(p.receivers[0].tag, "#b2");
  EXPECT_EQ(p.hosted_bytes, 5000u);
}

}  // namespace
}  // namespace quarn
