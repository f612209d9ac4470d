// The cloud speed test's arithmetic and its payload files: the sizing from the last probe, the
// stream clamp, the stored record's figures, and zero-filled payloads written without holding
// them in memory.

#include "cloud/speedtest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/process.hpp"

namespace quarn::cloud {
namespace {

// Checks the parts of the speed test that need no hub, from choosing the payload sizes to turning
// the timings into a record. The arithmetic is tested as plain functions with exact expected
// values, while the payload writer runs through the cloud fixture in a temporary folder.
constexpr std::uint64_t MiB = 1048576;

TEST(SpeedtestSizing, TheLastProbeSizesTheRunWithinItsBounds) {
  struct Row {
    const char* what;
    std::uint64_t probe;
    double secs;
    std::uint32_t streams;
    SpeedtestSizes want;
  };
  // The target is five seconds at the probe's rate, held between 2 and 32 MiB: 2 MiB in 2 s is 1
  // MiB/s, so 5 MiB, or 1310720 bytes for each of 4 streams. A stream's share is raised to at
  // least 1 MiB, so 16 streams with a 2 MiB target send 16 MiB in all.
  const Row rows[] = {
      {"2 MiB in 2 s: five seconds' worth", 2 * MiB, 2.0, 4, {5242880, 1310720}},
      {"32 MiB under 1.5 s: the upper bound", 32 * MiB, 1.2, 4, {32 * MiB, 8 * MiB}},
      {"2 MiB in 10 s: the lower bound", 2 * MiB, 10.0, 4, {2 * MiB, MiB}},
      {"16 streams of 2 MiB: 1 MiB each", 2 * MiB, 10.0, 16, {2 * MiB, MiB}},
      {"no measurable time", 32 * MiB, 0.0, 2, {32 * MiB, 16 * MiB}},
      {"0 streams run one", 2 * MiB, 10.0, 0, {2 * MiB, 2 * MiB}},
      {"40 streams run 16", 32 * MiB, 1.0, 40, {32 * MiB, 2 * MiB}},
  };
  for (const auto& row : rows) EXPECT_EQ(speedtest_sizes(row.probe, row.secs, row.streams), row.want) << row.what;
  // The probe is re-run only when it was smaller than the target: not at 32 MiB, not at 2 MiB in 10 s.
  EXPECT_GT(speedtest_sizes(2 * MiB, 2.0, 4).target, 2 * MiB);
  EXPECT_EQ(speedtest_sizes(32 * MiB, 1.2, 4).target, 32 * MiB);
  EXPECT_EQ(speedtest_sizes(2 * MiB, 10.0, 4).target, 2 * MiB);

  const std::pair<std::uint32_t, std::uint32_t> streams[] = {{0, 1}, {1, 1}, {4, 4}, {16, 16}, {40, 16}};
  for (const auto& [asked, runs] : streams) EXPECT_EQ(speedtest_streams(asked), runs) << asked;
}

TEST(SpeedtestRecordFigures, RatesAndWholeMebibytesOfTheSingleRun) {
  // The parallel upload rate counts the bytes of all streams: 4 * 1310720 / 2.0 s = 2621440,
  // against 5242880 / 2.5 s = 2097152 for the single one.
  SpeedRun run{.single_size = 5242880, .single_up_secs = 2.5, .per_stream_size = 1310720, .parallel_up_secs = 2.0,
               .single_down_size = 5242880, .single_down_secs = 0.5, .parallel_down_secs = 0.25,
               .protocol = "HTTPS \u00b7 HTTP/1.1 [http1]", .quic_rate = std::nullopt};
  SpeedtestRecord r = speedtest_record(run, 4);
  EXPECT_EQ(r.mb, 5u);
  EXPECT_EQ(r.parallel, 4u);
  EXPECT_DOUBLE_EQ(r.single_up_bps, 2097152.0);
  EXPECT_DOUBLE_EQ(r.parallel_up_bps, 2621440.0);
  EXPECT_DOUBLE_EQ(r.single_down_bps, 10485760.0);
  EXPECT_DOUBLE_EQ(r.parallel_down_bps, 20971520.0);
  EXPECT_EQ(r.protocol, run.protocol);
  EXPECT_FALSE(r.quic_up_bps);
  // Left at zero here; the time is filled in when the record is stored.
  EXPECT_EQ(r.at, 0);

  // Whole mebibytes are rounded down but never below 1: one byte short of 3 MiB gives 2, and half
  // a MiB gives 1.
  const std::pair<std::uint64_t, std::uint64_t> mb[] = {{2 * MiB, 2}, {3 * MiB - 1, 2}, {3 * MiB, 3}, {MiB / 2, 1}};
  for (const auto& [size, whole] : mb) {
    run.single_size = size;
    EXPECT_EQ(speedtest_record(run, 4).mb, whole) << size;
  }
  run.quic_rate = 123.5;
  EXPECT_EQ(speedtest_record(run, 1).quic_up_bps, 123.5);
}

class SpeedtestFiles : public test::CloudTest {};

TEST_F(SpeedtestFiles, ZeroPayloadsReplaceWhatWasThereAndNameTheirFailure) {
  quarn::testing::TempDir dir("quarn-st-files");
  const std::filesystem::path p = std::filesystem::path(dir.path()) / "payload.bin";
  std::ofstream(p, std::ios::binary) << std::string(3 * MiB, 'x');
  // The file starts at 3 MiB, grows to 64 MiB, then shrinks to 5 bytes and to none, so a longer
  // old file must not leave a tail.
  for (const std::uint64_t n : {std::uint64_t{64} * MiB, std::uint64_t{5}, std::uint64_t{0}}) {
    ASSERT_TRUE(run(write_zero_file(p, n))) << n;
    EXPECT_EQ(std::filesystem::file_size(p), n);
  }
  ASSERT_TRUE(run(write_zero_file(p, 2 * MiB + 1)));
  EXPECT_EQ(quarn::testing::read_file_text(p.string()), std::string(2 * MiB + 1, '\0'));
  // Extended, not written: the blocks on disk stay far below the length.
  ASSERT_TRUE(run(write_zero_file(p, 64 * MiB)));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the filesystem's own block size.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, MiB);

  // The writer does not create parent folders.
  auto failed = run(write_zero_file(std::filesystem::path(dir.path()) / "no" / "such" / "dir.bin", 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "temp file: No such file or directory");

  // A start an hour ahead would give a negative time. The result has a floor of one microsecond,
  // so a rate divided by it stays finite and positive.
  EXPECT_GE(elapsed_secs(std::chrono::steady_clock::now() + std::chrono::hours(1)), 0.000001);
}

}  // namespace
}  // namespace quarn::cloud
