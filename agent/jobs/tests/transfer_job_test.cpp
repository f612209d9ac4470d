// The thread a one-peer transfer's job runs on: over one path a wide runtime gives it one of its own
// threads, bonded paths and the HTTPS transport keep the runtime's task threads, and a runtime of
// one thread is left as it is. A job's waits that race each other (the drive and its progress
// samples, the security code and a cancel, the peer's close and its time limit) end once and touch
// nothing freed when the job runs on the pool's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "agent/jobs/transfer_job.hpp"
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

}  // namespace
}  // namespace quarn
