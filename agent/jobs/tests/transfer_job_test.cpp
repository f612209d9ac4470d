// The thread a one-peer transfer's job runs on: over one path a wide runtime gives it one of its own
// threads, bonded paths and the HTTPS transport keep the runtime's task threads, and a runtime of
// one thread is left as it is. A job's waits that race each other (the drive and its progress
// samples, the security code and a cancel, the peer's close and its time limit) end once and touch
// nothing freed when the job runs on the pool's threads. The job's samples: the rate smoothed and
// started over for a next transfer, a speed test's bytes, and each path's rate. A receive or host
// job cancelled while it waits for its peer or between attempts ends at once as cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/jobs/host_job.hpp"
#include "agent/jobs/link_rates.hpp"
#include "agent/jobs/progress_sampler.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "agent/jobs/until_cancelled.hpp"
#include "core/runtime.hpp"
#include "transport/tests/null_conn.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

// The threads that ran `count` handlers posted to `ex`.
std::set<std::thread::id> threads_running(const asio::any_io_executor& ex, int count) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  for (int i = 0; i < count; ++i)
    asio::post(ex, [&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
      ++ran;
    });
  while (ran.load() < count) std::this_thread::yield();
  return seen;
}

TEST(TransferJobExecutor, OnePathGetsOneThreadBondedAndTlsKeepTheTaskThreads) {
  Runtime rt(4);
  struct Case {
    bool multiconnect;
    TransportKind transport;
    bool one_thread;
  };
  for (const Case& c : {Case{false, TransportKind::Auto, true}, Case{false, TransportKind::Quic, true},
                        Case{true, TransportKind::Auto, false}, Case{true, TransportKind::Quic, false},
                        Case{false, TransportKind::Https, false}}) {
    SCOPED_TRACE(::testing::Message() << "multiconnect " << c.multiconnect << ", transport "
                                      << static_cast<int>(c.transport));
    const asio::any_io_executor ex = transfer_job_executor(rt.executor(), c.multiconnect, c.transport);
    EXPECT_EQ(ex == rt.executor(), !c.one_thread);
    if (c.one_thread) {
      EXPECT_EQ(threads_running(ex, 200).size(), 1u);
    }
  }

  Runtime narrow(1);
  EXPECT_TRUE(transfer_job_executor(narrow.executor(), false, TransportKind::Quic) == narrow.executor());
}

// Rounds of each race; every round starts the race again with its sides ending close together.
constexpr int RACE_ROUNDS = 400;
constexpr int RACE_THREADS = 4;

// A guard against a hang, not a measure of speed.
template <class Future>
auto settled(Future& f) {
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

// A drive that ends after `us` microseconds (at once for zero) with `result`.
asio::awaitable<Result<void>> drive_for(std::chrono::microseconds us, Result<void> result) {
  if (us.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, us);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return result;
}

TEST(TransferJobRaces, ADriveEndingAsASampleIsDueFinishesOnceWithItsOwnResult) {
  Runtime rt(RACE_THREADS);
  for (int round = 0; round < RACE_ROUNDS; ++round) {
    std::mutex mu;
    std::vector<std::size_t> kinds;  // the index of each event in JobEvent
    std::promise<Result<void>> finished;
    JobOptions options;
    options.progress_every = std::chrono::milliseconds(1);
    options.listener = [&](const jobs::JobEvent& e) {
      std::lock_guard lock(mu);
      kinds.push_back(e.index());
      if (const auto* f = std::get_if<jobs::Finished>(&e)) finished.set_value(f->result);
    };
    auto job = std::make_shared<TransferJob>(rt.executor(), std::move(options));
    const bool fails = round % 2 == 1;
    Result<void> outcome = fails ? fail(ErrorKind::Io, "gone") : Result<void>{};
    const auto us = std::chrono::microseconds((round % 5) * 400);
    job->start([us, outcome] { return drive_for(us, outcome); });
    auto ended = finished.get_future();
    const Result<void> result = settled(ended);
    EXPECT_EQ(result.has_value(), !fails) << "round " << round;
    std::lock_guard lock(mu);
    // Nothing comes after the Finished event, and it comes once.
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), jobs::JobEvent(jobs::Finished{}).index()) << "round " << round;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kinds.back()), 1) << "round " << round;
  }
}

TEST(TransferJobRaces, ASecurityCodeAnsweredAsTheJobIsCancelledEndsTheWaitOnce) {
  Runtime rt(RACE_THREADS);
  for (int round = 0; round < RACE_ROUNDS; ++round) {
    JobOptions options;
    options.progress_every = std::chrono::milliseconds(0);
    options.security.enforce_verification = true;
    auto job = std::make_shared<TransferJob>(rt.executor(), std::move(options));
    SasPrompt prompt;
    prompt.sas = "1234";
    prompt.room_code = "race";
    prompt.peer_fingerprint = "fp-" + std::to_string(round);  // never confirmed before
    const auto ask = job->confirm();
    auto asked = asio::co_spawn(rt.executor(), ask(prompt), asio::use_future).share();
    // The answer and the cancel come from two threads at once, as the prompt opens.
    std::thread answering([job, seen = asked, yes = round % 2 == 0] {
      while (!job->answer_security_code(yes) && seen.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::yield();
    });
    if (round % 3 != 0) job->cancel();
    const bool confirmed = settled(asked);
    answering.join();
    if (round % 2 == 1) {
      EXPECT_FALSE(confirmed) << "round " << round;
    }
  }
}

TEST(TransferJobRaces, AnAbortWhoseWaitRunsOutAsThePeerClosesEndsOnce) {
  Runtime rt(RACE_THREADS);
  for (int round = 0; round < RACE_ROUNDS; ++round) {
    auto abort = std::make_shared<TransferAbort>();
    auto conn = std::make_shared<testing::OpenNullConn>();
    AbortTarget target;
    target.conn = conn;
    target.send_error = [](ProtoError) -> asio::awaitable<bool> { co_return true; };
    std::optional<TransferAbort::Scope> published(std::in_place, abort, std::move(target));
    const auto peer_close = std::chrono::milliseconds(round % 2);
    auto aborting = asio::co_spawn(rt.executor(), abort->abort(peer_close, std::chrono::milliseconds(0)), asio::use_future);
    // The peer closes around the time the wait for it runs out, on another of the pool's threads.
    asio::post(rt.executor(), [conn] { conn->close(0, {}); });
    EXPECT_TRUE(settled(aborting)) << "round " << round;
    EXPECT_TRUE(abort->interrupted());
  }
}

// The job's own samples on a virtual clock: the rate over the last seconds' counts, started over when
// nothing is to move or the count went back, and a speed test's bytes sampled like a transfer's.
using namespace std::chrono_literals;

const std::chrono::steady_clock::time_point SAMPLER_T0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);

TEST(ProgressSamplerStatus, TheRateIsSmoothedAndStartsOverForTheNextTransfer) {
  auto meter = std::make_shared<ProgressMeter>();
  ProgressSampler sampler(meter, SAMPLER_T0);
  EXPECT_EQ(sampler.status(SAMPLER_T0 + 250ms).total_chunks, 0u);  // idle: nothing counted yet

  meter->total_chunks = 100;
  meter->done_chunks = 10;
  meter->total_bytes = 1ull << 30;
  store_label(*meter, "big.bin");
  constexpr std::uint64_t D1 = 64ull << 20, D2 = D1 + (1ull << 20);
  meter->done_bytes = D1;
  const jobs::Progress first = sampler.status(SAMPLER_T0 + 500ms);
  EXPECT_DOUBLE_EQ(first.bytes_per_sec, D1 / 0.25);
  EXPECT_EQ(first.file, "big.bin");
  EXPECT_EQ(first.done_chunks, 10u);
  EXPECT_EQ(first.elapsed_ms, 500);
  meter->done_bytes = D2;
  const jobs::Progress second = sampler.status(SAMPLER_T0 + 750ms);
  EXPECT_DOUBLE_EQ(second.bytes_per_sec, D2 / 0.5);  // everything since the count began, the window not yet full

  // A host's receiver left: the counts are gone, and the next one's rate starts from none.
  for (auto* c : {&meter->total_chunks, &meter->done_chunks, &meter->total_bytes, &meter->done_bytes}) c->store(0);
  const jobs::Progress idle = sampler.status(SAMPLER_T0 + 1000ms);
  EXPECT_EQ(idle.done_bytes, 0u);
  EXPECT_EQ(idle.bytes_per_sec, 0.0);
  meter->total_chunks = 10;
  meter->done_bytes = 1000;
  EXPECT_DOUBLE_EQ(sampler.status(SAMPLER_T0 + 1250ms).bytes_per_sec, 1000 / 0.25);
}

TEST(ProgressSamplerStatus, ASpeedTestIsSampledAndItsResultKept) {
  auto meter = std::make_shared<ProgressMeter>();
  ProgressSampler sampler(meter, SAMPLER_T0);
  meter->speedtest_running = true;
  meter->done_bytes = 1000;
  meter->total_bytes = 4000;
  const jobs::Progress live = sampler.status(SAMPLER_T0 + 250ms);
  EXPECT_TRUE(live.speedtest);
  EXPECT_DOUBLE_EQ(live.bytes_per_sec, 4000.0);
  EXPECT_EQ(live.done_bytes, 1000u);
  EXPECT_EQ(live.total_bytes, 4000u);
  meter->speedtest_running = false;
  meter->speedtest_bps = 5000;
  set_own_pub_ip(*meter, "203.0.113.7");
  const jobs::Progress after = sampler.status(SAMPLER_T0 + 500ms);
  EXPECT_FALSE(after.speedtest);
  EXPECT_EQ(after.speedtest_bps, 5000u);
  EXPECT_EQ(after.public_address, std::optional<std::string>("203.0.113.7"));
}

// A relay commits a chunk at a time: one burst a second with nothing between, sampled every 200
// ms as the job does. Once the window has filled, each sample shows the bursts' average, never a
// burst's peak nor the silence between two; when the bytes stop, the rate is 0 within the window.
TEST(ProgressSamplerStatus, ChunkBurstsShowTheirAverageAndAStopFallsToNoneWithinTheWindow) {
  auto meter = std::make_shared<ProgressMeter>();
  ProgressSampler sampler(meter, SAMPLER_T0);
  constexpr std::uint64_t CHUNK = 4ull << 20;  // one chunk a second: CHUNK bytes per second on average
  meter->total_chunks = 100;
  meter->total_bytes = 100 * CHUNK;
  const auto tick = 200ms;
  const auto window = 3s;
  auto now = SAMPLER_T0;
  std::vector<double> rates;
  for (int i = 1; i <= 100; ++i) {  // 20 s of bursts, the first at 0.6 s
    now += tick;
    if (i % 5 == 3) meter->done_bytes += CHUNK;
    rates.push_back(sampler.status(now).bytes_per_sec);
  }
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (tick * static_cast<int>(i + 1) < window) continue;  // the first seconds
    EXPECT_GT(rates[i], 0.7 * CHUNK) << "tick " << i + 1;
    EXPECT_LT(rates[i], 1.4 * CHUNK) << "tick " << i + 1;
  }

  // The last burst was counted at 19.6 s. Nothing more arrives.
  const auto last_burst = SAMPLER_T0 + 19600ms;
  while (now < last_burst + window + 2s) {
    now += tick;
    const double rate = sampler.status(now).bytes_per_sec;
    if (now >= last_burst + window) EXPECT_EQ(rate, 0.0) << "ms after the last burst: " << (now - last_burst) / 1ms;
  }
}

TEST(PathRates, FirstSightAndFallingCountersShowNoRate) {
  PathRateSampler sampler;
  using Rates = std::vector<PathRate>;
  auto rates = sampler.sample({{"eth0", 5000}}, SAMPLER_T0);
  EXPECT_EQ(rates, (Rates{{"eth0", 0.0}}));  // first seen
  rates = sampler.sample({{"eth0", 8000}, {"wlan0", 100}}, SAMPLER_T0 + 500ms);
  EXPECT_EQ(rates, (Rates{{"eth0", 6000.0}, {"wlan0", 0.0}}));
  rates = sampler.sample({{"eth0", 2000}, {"wlan0", 1100}}, SAMPLER_T0 + 1000ms);
  EXPECT_EQ(rates, (Rates{{"eth0", 0.0}, {"wlan0", 2000.0}}));  // a new path under an old name
  rates = sampler.sample({{"eth0", 9000}}, SAMPLER_T0 + 1000ms);  // no time passed
  EXPECT_EQ(rates, (Rates{{"eth0", 0.0}}));
  sampler.clear();
  rates = sampler.sample({{"wlan0", 9000}}, SAMPLER_T0 + 2000ms);
  EXPECT_EQ(rates, (Rates{{"wlan0", 0.0}}));
}

// A job cancelled before it has a peer: while the set-up waits in the room for one, or while it
// waits out the back-off after a failed attempt. Either wait would last for ever; the cancel ends
// it, with the cancel's kind.
enum class CancelledJob { Receive, Host };
enum class CancelledWhile { WaitingForThePeer, BackingOff };

struct CancelWhileWaitingCase {
  CancelledJob job;
  CancelledWhile during;
  const char* name;
};

// The scripted set-up and back-off of one case; `waiting` is raised once the job sits in the wait.
struct CancelWaitSeams {
  std::function<asio::awaitable<Result<EstablishedSession>>(EstablishRequest)> establish;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

CancelWaitSeams cancel_wait_seams(CancelledWhile during, std::shared_ptr<std::promise<void>> waiting) {
  auto once = std::make_shared<std::once_flag>();
  auto raise = [waiting, once] { std::call_once(*once, [&] { waiting->set_value(); }); };
  CancelWaitSeams seams;
  if (during == CancelledWhile::WaitingForThePeer) {
    seams.establish = [raise](EstablishRequest) -> asio::awaitable<Result<EstablishedSession>> {
      raise();
      co_await until_cancelled();
      co_return fail(ErrorKind::Timeout, "nobody joined the room");
    };
    seams.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  } else {
    seams.establish = [](EstablishRequest) -> asio::awaitable<Result<EstablishedSession>> {
      co_return fail(ErrorKind::Timeout, "nobody joined the room");
    };
    seams.sleep = [raise](std::chrono::milliseconds) -> asio::awaitable<void> {
      raise();
      co_await until_cancelled();
    };
  }
  return seams;
}

TEST(TransferJobCancel, AReceiveOrHostJobCancelledBeforeItHasAPeerEndsAsCancelled) {
  const CancelWhileWaitingCase cases[] = {
      {CancelledJob::Receive, CancelledWhile::WaitingForThePeer, "receive, waiting for the sender"},
      {CancelledJob::Receive, CancelledWhile::BackingOff, "receive, between attempts"},
      {CancelledJob::Host, CancelledWhile::WaitingForThePeer, "host, waiting for a receiver"},
      {CancelledJob::Host, CancelledWhile::BackingOff, "host, between attempts"},
  };
  Runtime rt(RACE_THREADS);
  for (const CancelWhileWaitingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiting = std::make_shared<std::promise<void>>();
    auto in_wait = waiting->get_future();
    CancelWaitSeams scripted = cancel_wait_seams(c.during, waiting);
    JobOptions options;  // sampling on its usual tick
    std::shared_ptr<TransferJob> job;
    if (c.job == CancelledJob::Receive) {
      ReceiveJobRequest request;
      request.room_code = "cancel-test-code-0123456789";
      request.signal_url = "ws://127.0.0.1:9/ws";
      request.target.destination = ::testing::TempDir();
      ReceiveJobSeams seams;
      seams.establish = std::move(scripted.establish);
      seams.sleep = std::move(scripted.sleep);
      seams.confirm = [](SasPrompt) -> asio::awaitable<bool> { co_return true; };
      job = start_receive_job(rt.executor(), std::move(request), std::move(options), std::move(seams));
    } else {
      HostJobRequest request;
      request.room_code = "cancel-test-code-0123456789";
      request.signal_url = "ws://127.0.0.1:9/ws";
      HostJobSeams seams;
      seams.establish = std::move(scripted.establish);
      seams.sleep = std::move(scripted.sleep);
      job = start_host_job(rt.executor(), std::move(request), std::move(options), {}, std::move(seams));
    }
    // A guard against a hang, not a measure of speed.
    ASSERT_EQ(in_wait.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    job->cancel();
    auto finishing = asio::co_spawn(rt.executor(), job->finished(), asio::use_future);
    if (finishing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled job ran on";
      // Ends the scripted wait, so the job and the runtime can wind up.
      rt.stop();
      return;
    }
    const Result<void> ended = finishing.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, ErrorKind::Cancelled) << ended.error().message;
    const jobs::JobSnapshot s = job->status();
    EXPECT_EQ(s.state, jobs::JobState::Cancelled);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->kind, ErrorKind::Cancelled);
  }
}

}  // namespace
}  // namespace quarn
