/*
 * Tests the disk benchmark from its pure arithmetic up to real runs against a scratch folder. The
 * first tests cover block counts, edge rates and file names, the sweep tests give files chosen
 * ages and look at what survives, and the last group runs the benchmark with success, cancellation
 * and refused paths. Most real runs need a filesystem with direct I/O and go through the
 * QUARN_REQUIRE_DIRECT_IO guard first. Whatever the outcome, a run must leave no temporary file of
 * its own behind.
 */
#include "agent/bench/disk_bench.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/bench/tests/bench_scratch.hpp"
#include "tests/support/process.hpp"

using namespace quarn;
using quarn::testing::BenchScratch;
namespace fs = std::filesystem;

namespace {

// Matches by prefix alone, which is wider than is_bench_temp_name(), so a leftover with another
// ending would be noticed too.
std::vector<std::string> bench_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("quarn-bench-")) out.push_back(e.path().filename().string());
  return out;
}

// Makes a one-byte file whose access and modification times lie age before now; a negative age
// puts them in the future. The ASSERT ends just this helper, not the calling test, though the test
// is still marked as failed.
void touch(const fs::path& p, std::chrono::seconds age) {
  std::ofstream(p) << "x";
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// The benchmark runs inside this process, so its own pid predicts the name the temporary file will
// get.
std::string temp_name() { return bench_temp_name(static_cast<long>(::getpid())); }

void expect_all_rates_positive(const DiskBench& d) {
  for (double v : {d.write_bps, d.read_bps, d.write_head_bps, d.write_tail_bps, d.rand_read_bps, d.rand_read_iops,
                   d.rand_write_bps, d.rand_write_iops})
    EXPECT_GT(v, 0);
  // Random I/O uses blocks of 64 KiB, so the byte rate has to be the operation rate times 65536.
  EXPECT_DOUBLE_EQ(d.rand_read_bps, d.rand_read_iops * 65536);
  EXPECT_DOUBLE_EQ(d.rand_write_bps, d.rand_write_iops * 65536);
}

}  // namespace

TEST(DiskGeometry, BlocksAndWindows) {
  struct Case {
    std::uint64_t mib, blocks, k, rand_blocks;
  };
  // A sequential block is 4 MiB. 65 MiB needs 16.25 blocks, rounded up to 17; the edge window is a
  // tenth of that rounded down, 1; and each block holds 64 random blocks, giving 1088. Sizes are
  // kept between 64 MiB (16 blocks) and 65536 MiB (16384 blocks).
  const Case cases[] = {
      {10, 16, 1, 1024},    {0, 16, 1, 1024},        {65, 17, 1, 1088},          {1024, 256, 25, 16384},
      {100000, 16384, 1638, 1048576}, {1ull << 40, 16384, 1638, 1048576},
  };
  for (const auto& c : cases) {
    const auto g = disk_bench_geometry(c.mib);
    EXPECT_EQ(g.blocks, c.blocks) << c.mib;
    EXPECT_EQ(g.written_bytes, c.blocks * DISK_SEQ_BLOCK) << c.mib;
    EXPECT_EQ(g.edge_blocks, c.k) << c.mib;
    EXPECT_EQ(g.rand_blocks, c.rand_blocks) << c.mib;
  }
}

TEST(DiskGeometry, EdgeRatesUseFirstAndLastTenth) {
  constexpr double block = 4194304.0;
  // 20 blocks, k = 2: head over t[1], tail over t[19] - t[17].
  std::vector<double> t;
  // Entry i is the time in seconds at which block i was finished, counted from the start, so t[1]
  // is 1.0 and t[17] is 9.0. Moving t[19] to 13.0 makes the last two blocks take 4 seconds.
  for (int i = 0; i < 20; ++i) t.push_back(0.5 * (i + 1));
  t[19] = t[17] + 4.0;
  auto r = write_edge_rates(t);
  EXPECT_DOUBLE_EQ(r.head_bps, 2 * block / 1.0);
  EXPECT_DOUBLE_EQ(r.tail_bps, 2 * block / 4.0);

  // 16 blocks, k = 1: the first block alone, and the last block alone.
  std::vector<double> s(16);
  for (int i = 0; i < 16; ++i) s[i] = 0.25 * (i + 1);
  // The tail runs from t[14] to t[15], which is 4.0 - 3.75 = 0.25 seconds for one block.
  r = write_edge_rates(s);
  EXPECT_DOUBLE_EQ(r.head_bps, block / 0.25);
  EXPECT_DOUBLE_EQ(r.tail_bps, block / 0.25);

  // Instant timestamps divide by one millisecond, never by zero.
  std::vector<double> zero(16, 0.0);
  r = write_edge_rates(zero);
  EXPECT_DOUBLE_EQ(r.head_bps, block / 0.001);
  EXPECT_DOUBLE_EQ(r.tail_bps, block / 0.001);

  // One block: j would be negative and is taken as 0.
  r = write_edge_rates(std::vector<double>{2.0});
  // The head takes the full 2 seconds. The tail subtracts t[0] from itself, and the resulting zero
  // is raised to one millisecond.
  EXPECT_DOUBLE_EQ(r.head_bps, block / 2.0);
  EXPECT_DOUBLE_EQ(r.tail_bps, block / 0.001);
}

TEST(BenchTempName, PatternOnly) {
  EXPECT_EQ(bench_temp_name(4242), "quarn-bench-4242.tmp");
  EXPECT_TRUE(is_bench_temp_name("quarn-bench-4242.tmp"));
  // The part between prefix and suffix may be empty, but the hyphen after "bench" is required, as
  // the "quarn-bench.tmp" case shows.
  EXPECT_TRUE(is_bench_temp_name("quarn-bench-.tmp"));
  EXPECT_FALSE(is_bench_temp_name("quarn-bench-4242.log"));
  EXPECT_FALSE(is_bench_temp_name("other.tmp"));
  EXPECT_FALSE(is_bench_temp_name("quarn-bench.tmp"));
  EXPECT_FALSE(is_bench_temp_name("xquarn-bench-1.tmp"));
}

TEST(StaleSweep, RemovesOnlyOldBenchFiles) {
  quarn::testing::TempDir dir;
  const fs::path d = dir.path();
  // 59 and 61 minutes lie on either side of the one-hour age limit.
  touch(d / "quarn-bench-1.tmp", std::chrono::minutes(59));
  touch(d / "quarn-bench-2.tmp", std::chrono::minutes(61));
  touch(d / "quarn-bench-3.tmp", -std::chrono::hours(5));  // in the future
  touch(d / "quarn-bench-4242.log", std::chrono::hours(48));
  touch(d / "other.tmp", std::chrono::hours(48));

  // An old link is removed as a link; its target stays.
  touch(d / "target", std::chrono::hours(48));
  fs::create_symlink(d / "target", d / "quarn-bench-5.tmp");
  // Sets the link's own times to 1000 seconds after the epoch. Without AT_SYMLINK_NOFOLLOW the
  // call would change the target instead.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "quarn-bench-5.tmp").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  // A fresh link to an old file stays: only the entry's own time counts.
  fs::create_symlink(d / "target", d / "quarn-bench-6.tmp");

  sweep_stale_bench_files(d);

  EXPECT_TRUE(fs::exists(d / "quarn-bench-1.tmp"));
  EXPECT_FALSE(fs::exists(d / "quarn-bench-2.tmp"));
  EXPECT_TRUE(fs::exists(d / "quarn-bench-3.tmp"));
  EXPECT_TRUE(fs::exists(d / "quarn-bench-4242.log"));
  EXPECT_TRUE(fs::exists(d / "other.tmp"));
  // symlink_status() looks at the entry itself. exists() follows links, and the target is still
  // there, so it could not tell whether the link was removed for the right reason.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(d / "quarn-bench-5.tmp")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "quarn-bench-6.tmp")));
  EXPECT_EQ(quarn::testing::read_file_text(d / "target"), "x");
}

// Passes when the call returns without throwing.
TEST(StaleSweep, MissingFolderIsIgnored) { sweep_stale_bench_files("/nonexistent/quarn-bench-folder"); }

TEST(DiskBench, MeasuresAndCleansUp) {
  BenchScratch scratch;
  QUARN_REQUIRE_DIRECT_IO(scratch);
  // 10 MiB is raised to the minimum of 16 blocks, while 65 MiB gives 17, so both a clamped and a
  // rounded size are run.
  for (std::uint64_t mib : {10, 65}) {
    SCOPED_TRACE(mib);
    std::vector<std::string> phases;
    auto r = disk_bench_blocking(scratch.path(), mib, nullptr, [&](std::string_view p) { phases.emplace_back(p); });
    ASSERT_TRUE(r) << r.error().message;
    expect_all_rates_positive(*r);
    EXPECT_EQ(phases, (std::vector<std::string>{"write", "read", "rand read", "rand write"}));
    EXPECT_TRUE(bench_files(scratch.path()).empty());
  }
}

TEST(DiskBench, CancelBeforeStart) {
  BenchScratch scratch;
  QUARN_REQUIRE_DIRECT_IO(scratch);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> phases;
  auto r = disk_bench_blocking(scratch.path(), 10, cancel, [&](std::string_view p) { phases.emplace_back(p); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  // The phase is announced before the flag is looked at, so "write" appears even though the run is
  // cancelled from the start.
  EXPECT_EQ(phases, std::vector<std::string>{"write"});
  EXPECT_TRUE(bench_files(scratch.path()).empty());
}

TEST(DiskBench, CancelDuringFirstRandomPhaseShortensIt) {
  BenchScratch scratch;
  QUARN_REQUIRE_DIRECT_IO(scratch);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the callback so that the thread can outlive the "rand read" call that starts
  // it. If "rand write" were never announced, the destructor would still join it.
  std::jthread canceller;
  auto r = disk_bench_blocking(scratch.path(), 10, cancel, [&](std::string_view p) {
    if (p == "rand read")
      canceller = std::jthread([cancel] {
        // The delay lets some random reads finish first, so that the shortened phase has a rate
        // above zero to report.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
      });
    if (p == "rand write") canceller.join();  // so the second phase surely starts cancelled
  });
  // A cancel that arrives in a random phase is no error: the run still succeeds and keeps what it
  // has measured.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(r->write_bps, 0);
  EXPECT_GT(r->read_bps, 0);
  EXPECT_GT(r->rand_read_iops, 0);
  EXPECT_EQ(r->rand_write_iops, 0);  // ended at once
  EXPECT_EQ(r->rand_write_bps, 0);
  EXPECT_TRUE(bench_files(scratch.path()).empty());
}

TEST(DiskBench, MissingFolderGivesCreateMessage) {
  quarn::testing::TempDir dir;
  const auto missing = fs::path(dir.path()) / "not-here";
  auto r = disk_bench_blocking(missing, 10, nullptr);
  ASSERT_FALSE(r);
  // The message names the temporary file, not the folder, and then gives the system's reason
  // followed by the fixed hint.
  const auto want = "create " + (missing / temp_name()).string() +
                    ": No such file or directory (unbuffered I/O — a filesystem without O_DIRECT support, e.g. "
                    "tmpfs, cannot give honest numbers; pick another --path)";
  EXPECT_EQ(r.error().message, want);
  // The benchmark must not create a missing folder on its own.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DiskBench, LinkAtTempPathIsNotFollowed) {
  BenchScratch scratch;
  QUARN_REQUIRE_DIRECT_IO(scratch);
  const fs::path d = scratch.path();
  { std::ofstream(d / "victim") << "keep me"; }
  // Puts the link at exactly the path the benchmark is about to create.
  fs::create_symlink(d / "victim", d / temp_name());
  auto r = disk_bench_blocking(d, 10, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create " + (d / temp_name()).string() + ": ")) << r.error().message;
  EXPECT_EQ(quarn::testing::read_file_text(d / "victim"), "keep me");
  // The size check catches a file that was truncated or extended through the link; "keep me" is 7
  // bytes.
  EXPECT_EQ(fs::file_size(d / "victim"), 7u);
}

TEST(DiskBench, InMemoryFileSystemIsRefused) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  auto r = disk_bench_blocking("/dev/shm", 10, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create /dev/shm/" + temp_name() + ": ")) << r.error().message;
  EXPECT_NE(r.error().message.find("O_DIRECT"), std::string::npos);
  // A refused start must not leave an empty temporary file behind either.
  EXPECT_FALSE(fs::exists(fs::path("/dev/shm") / temp_name()));
}
