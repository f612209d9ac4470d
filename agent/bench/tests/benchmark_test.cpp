/*
 * Tests the asynchronous layer of the benchmark: how a stage body's result, error or exception
 * comes back, the order of stages in a hardware run, and what a report publishes. Each coroutine
 * goes through run(), which drives a private io_context until the future is ready. run_in() builds
 * the request and records stage names in the caller's vector, which lets a test see how far a run
 * got before it ended.
 */
#include "agent/bench/benchmark.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/bench/tests/bench_scratch.hpp"
#include "tests/support/process.hpp"

using namespace quarn;
using quarn::testing::BenchScratch;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Runs one coroutine on a two-thread runtime and gives its result.
template <class T>
T run(asio::awaitable<T> task) {
  // The task is spawned before either thread calls run(), since run() returns at once on a context
  // without work. The second thread is declared after ctx and so is joined before ctx is
  // destroyed. An exception leaving the task is rethrown by get().
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  std::jthread second([&] { ctx.run(); });
  ctx.run();
  return fut.get();
}

BenchRun run_in(const fs::path& dir, std::vector<std::string>& stages) {
  // The callback keeps a reference to stages, so that vector has to outlive the run. A size of 0
  // is raised to each stage's minimum, which keeps the tests short.
  BenchRun r;
  r.dir = dir;
  r.mib = 0;
  r.on_stage = [&stages](std::string_view s) { stages.emplace_back(s); };
  return r;
}

}  // namespace

TEST(BenchTask, ThrowingBodyGivesTaskError) {
  auto r = run(run_bench_task<double>([]() -> Result<double> { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "benchmark task: disk on fire");

  // An int is no std::exception and carries no text, so just the prefix is checked.
  auto d = run(run_bench_task<DiskBench>([]() -> Result<DiskBench> { throw 7; }));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("benchmark task: ")) << d.error().message;
}

TEST(BenchTask, StageResultsPassThrough) {
  auto ok = run(run_bench_task<double>([] { return Result<double>(2.5); }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2.5);
  // An error that is returned, not thrown, keeps its text without the "benchmark task: " prefix.
  auto err = run(run_bench_task<double>([]() -> Result<double> { return fail(ErrorKind::Other, "aead seal"); }));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "aead seal");

  auto hash = run(hash_bench(0));
  ASSERT_TRUE(hash);
  EXPECT_GT(*hash, 0);
  auto chacha = run(cpu_bench_chacha(0));
  ASSERT_TRUE(chacha);
  EXPECT_GT(*chacha, 0);
}

TEST(HardwareBench, StandardRunFillsTheReport) {
  BenchScratch scratch;
  QUARN_REQUIRE_DIRECT_IO(scratch);
  std::vector<std::string> stages;
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = run(run_hardware_bench(run_in(scratch.path(), stages)));
  ASSERT_TRUE(r) << r.error().message;
  // Both ciphers run under the one "crypto" stage, so three names cover four measurements.
  EXPECT_EQ(stages, (std::vector<std::string>{"disk", "hash", "crypto"}));
  EXPECT_GE(r->when_ms, static_cast<std::uint64_t>(before));
  EXPECT_EQ(r->mib, 0u);  // the requested size, not the clamped one
  EXPECT_EQ(r->dir, scratch.path().string());
  EXPECT_GT(r->disk.write_bps, 0);
  EXPECT_GT(r->disk.rand_write_iops, 0);
  EXPECT_GT(r->hash_bps, 0);
  EXPECT_GT(r->crypto_bps, 0);
  ASSERT_TRUE(r->crypto_chacha_bps);
  EXPECT_GT(*r->crypto_chacha_bps, 0);
  EXPECT_FALSE(r->loopback_bps);
  // An unmeasured rate is left out of the encoded report entirely and not written as zero.
  EXPECT_EQ(encode_bench_report(*r).find("loopback_bps"), std::string::npos);

  // Starting from -1 shows that the setter was really called, even if it were handed zeros.
  double aes = -1, chacha = -1;
  const auto ceilings = publish_bench_results(*r, [&](double a, double c) { aes = a, chacha = c; });
  EXPECT_EQ(aes, r->crypto_bps);
  EXPECT_EQ(chacha, *r->crypto_chacha_bps);
  EXPECT_EQ(ceilings.disk_read_bps, r->disk.read_bps);
  EXPECT_EQ(ceilings.crypto_chacha_bps, r->crypto_chacha_bps);
}

TEST(HardwareBench, FirstErrorEndsTheRun) {
  quarn::testing::TempDir dir;
  std::vector<std::string> stages;
  auto r = run(run_hardware_bench(run_in(fs::path(dir.path()) / "missing", stages)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create ")) << r.error().message;
  // A stage is announced before its work begins, so the failed "disk" stage is listed, and the
  // missing "hash" shows that nothing ran after the error.
  EXPECT_EQ(stages, std::vector<std::string>{"disk"});
}

TEST(HardwareBench, CancelledBeforeStart) {
  BenchScratch scratch;
  QUARN_REQUIRE_DIRECT_IO(scratch);
  std::vector<std::string> stages;
  auto run_req = run_in(scratch.path(), stages);
  run_req.cancel = std::make_shared<std::atomic<bool>>(true);
  auto r = run(run_hardware_bench(std::move(run_req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_EQ(stages, std::vector<std::string>{"disk"});
  // The cancelled disk stage must also take its temporary file with it.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(BenchPublication, ChachaZeroPublishesBothZero) {
  BenchReport r;
  r.crypto_bps = 4e9;
  // A measured ChaCha rate of zero voids the pair: the AES rate of 4e9 is not published alone, and
  // the setter gets 0 for both.
  r.crypto_chacha_bps = 0.0;
  double aes = -1, chacha = -1;
  publish_bench_results(r, [&](double a, double c) { aes = a, chacha = c; });
  EXPECT_EQ(aes, 0);
  EXPECT_EQ(chacha, 0);
}
