// `quarn benchmark hardware`: the derived figures and texts of the summary, what goes to which
// stream, the stored baseline and the published cipher figures. Most runs use stand-in stages; one
// runs the real stages at the smallest size, and one the real disk stage on tmpfs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cli/commands/benchmark.hpp"
#include "cli/commands/config.hpp"
#include "cli/commands/connect_options.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/tests/command_output.hpp"
#include "core/runtime.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "transport/cipher.hpp"

namespace quarn::cli {
namespace {

namespace asio = boost::asio;
using Outcome = testing::CommandOutput;

// Checks the hardware benchmark at two levels: the pure functions that turn a BenchReport into
// figures and text, and whole runs through run_benchmark_hardware. The summary tests start from
// the report built here and change single fields. The whole runs pass a set of stage functions,
// run the coroutine to its end on a Runtime, and capture both output streams. They then look at
// what the run left behind: the saved settings, and the cipher rates that the next transfer's
// options would carry.
BenchReport sample_report() {
  BenchReport r;
  r.mib = 1024;
  r.dir = "/data";
  r.disk = DiskBench{.write_bps = 500e6, .read_bps = 900e6, .write_head_bps = 0, .write_tail_bps = 0,
                     .rand_read_bps = 100e6, .rand_read_iops = 1500, .rand_write_bps = 80e6, .rand_write_iops = 1200};
  r.hash_bps = 2e9;
  r.crypto_bps = 1.5e9;
  r.crypto_chacha_bps = 1e9;
  return r;
}

TEST(BenchmarkFigures, MibIsClamped) {
  // Sizes are forced into 64 to 65536 MiB rather than rejected, so a request for 10 runs with 64.
  EXPECT_EQ(clamp_bench_mib(10), 64u);
  EXPECT_EQ(clamp_bench_mib(64), 64u);
  EXPECT_EQ(clamp_bench_mib(1024), 1024u);
  EXPECT_EQ(clamp_bench_mib(100000), 65536u);
}

TEST(BenchmarkFigures, RateTextSwitchesToGigabytesAtOneBillion) {
  EXPECT_EQ(bench_rate_text(1e9), "1.00 GB/s");
  // The unit is chosen from the raw rate, before rounding: one byte per second under a billion
  // stays in megabytes and rounds up to 1000 MB/s.
  EXPECT_EQ(bench_rate_text(999'999'999), "1000 MB/s");
  EXPECT_EQ(bench_rate_text(2.345e9), "2.35 GB/s");
  EXPECT_EQ(bench_rate_text(0), "0 MB/s");
}

TEST(BenchmarkFigures, CipherChoice) {
  struct Case {
    double aes, chacha;
    bool has_aes;
    std::string_view want;
  };
  // With AES acceleration, ChaCha20 must be more than 1.15 times as fast: 1.16 wins, exactly 1.15
  // does not. Without it ChaCha20 comes first even at half the AES rate. An AES rate of zero keeps
  // AES-GCM first.
  for (const auto& c : {
           Case{1e9, 0.5e9, false, "ChaCha20-Poly1305 first"},
           Case{1e9, 2e9, false, "ChaCha20-Poly1305 first"},
           Case{1e9, 1.16e9, true, "ChaCha20-Poly1305 first"},
           Case{1e9, 1.15e9, true, "AES-GCM first"},
           Case{1e9, 0.9e9, true, "AES-GCM first"},
           Case{0, 5e8, true, "AES-GCM first"},
       }) {
    SCOPED_TRACE(c.aes);
    EXPECT_EQ(auto_cipher_choice(c.aes, c.chacha, c.has_aes), c.want);
  }
}

TEST(BenchmarkSummary, WholeTextInOrder) {
  BenchReport r = sample_report();
  // Each ceiling is the slowest of its stages. Sending takes the least of 900 (read), 2000 (hash)
  // and 1500 MB/s (crypto), receiving the least of 1500, 2000 and 500 (write). The zero head and
  // tail rates and the unset loopback rate keep the optional lines out of this exact text.
  EXPECT_EQ(benchmark_summary(r, true),
            "\n"
            "send ceiling     ≈ 900 MB/s  (source read + hash + encrypt)\n"
            "receive ceiling  ≈ 500 MB/s  (decrypt + verify + destination write)\n"
            "crypto ceiling   ≈ 1.50 GB/s  (AEAD per role, one core)\n"
            "cipher auto      → AES-GCM first\n"
            "                   ChaCha20 1.00 GB/s vs AES-256-GCM 1.50 GB/s, ratio 0.67\n"
            "                   (ChaCha20 wins when > 1.15 or without AES acceleration)\n"
            "A transfer runs at the slowest stage: compare these with `quarn speedtest`.\n");
}

TEST(BenchmarkSummary, MinimaIgnoreFiguresThatAreNotNumbers) {
  BenchReport r = sample_report();
  // Comparisons with NaN are false, so a plain minimum could return NaN or a number depending on
  // argument order. Here the unmeasured read and hash drop out: crypto alone limits sending at
  // 1.50 GB/s, and the write rate still limits receiving.
  r.disk.read_bps = NAN;
  r.hash_bps = NAN;
  const std::string s = benchmark_summary(r, true);
  EXPECT_NE(s.find("send ceiling     ≈ 1.50 GB/s "), std::string::npos) << s;
  EXPECT_NE(s.find("receive ceiling  ≈ 500 MB/s "), std::string::npos) << s;
}

TEST(BenchmarkSummary, ZeroAesRateIsComparedAgainstOne) {
  BenchReport r = sample_report();
  // The divisor is raised to at least 1, so 2 against 0 prints as ratio 2.00 rather than infinity.
  // The choice stays AES-GCM all the same, so the printed ratio does not by itself decide it when
  // AES measured nothing.
  r.crypto_bps = 0;
  r.crypto_chacha_bps = 2;
  const std::string s = benchmark_summary(r, true);
  EXPECT_NE(s.find("→ AES-GCM first\n                   ChaCha20 0 MB/s vs AES-256-GCM 0 MB/s, ratio 2.00\n"),
            std::string::npos)
      << s;
  EXPECT_NE(benchmark_summary(r, false).find("→ ChaCha20-Poly1305 first"), std::string::npos);
}

TEST(BenchmarkSummary, WriteDropWarning) {
  struct Case {
    double head, tail;
    std::uint64_t mib;
    std::string want;  // empty: no warning
  };
  const std::string warning =
      "⚠ write rate sank 40% during the run (1.00 GB/s → 600 MB/s)\n"
      "  SLC-cache exhaustion or thermal throttling\n";
  // This hint is kept apart from the warning because it depends on the run's size: it follows at
  // 1024 MiB but not at 8192, the size it recommends.
  const std::string rerun = "  — rerun with --mb 8192 to confirm on a longer write\n";
  // A fall from 1 GB/s to 600 MB/s is 40% and warns; a fall of 25% does not. A head rate of zero
  // gives nothing to compare with, and a tail faster than the head is no drop.
  for (const auto& c : {
           Case{1e9, 0.6e9, 1024, warning + rerun},
           Case{1e9, 0.6e9, 8192, warning},
           Case{1e9, 0.75e9, 1024, ""},
           Case{0, 0.5e9, 1024, ""},
           Case{1e9, 2e9, 1024, ""},
       }) {
    SCOPED_TRACE(c.tail);
    BenchReport r = sample_report();
    r.mib = c.mib;
    r.disk.write_head_bps = c.head;
    r.disk.write_tail_bps = c.tail;
    const std::string s = benchmark_summary(r, true);
    if (c.want.empty()) EXPECT_EQ(s.find("⚠"), std::string::npos) << s;
    else EXPECT_NE(s.find(c.want), std::string::npos) << s;
    // Checked in both directions, so a hint that appears unasked fails too. This relies on
    // sample_report having no loopback rate, since the stall note also contains the word "rerun".
    EXPECT_EQ(s.find("rerun") != std::string::npos, c.want.ends_with(rerun)) << s;
  }
}

TEST(BenchmarkSummary, LoopbackLineAndStallNote) {
  BenchReport r = sample_report();
  EXPECT_EQ(benchmark_summary(r, true).find("loopback"), std::string::npos);
  r.loopback_bps = 2e9;
  EXPECT_NE(benchmark_summary(r, true).find("loopback QUIC    = 2.00 GB/s  (OS loopback stack diagnostic — NOT the NIC path)\n"),
            std::string::npos);
  EXPECT_EQ(benchmark_summary(r, true).find("stalled"), std::string::npos);
  // 999,000 bytes per second rounds to 1 MB/s, so the figure alone would hide how little got
  // through; the note below it tells the reader.
  r.loopback_bps = 999'000;
  EXPECT_NE(benchmark_summary(r, true).find(
                "loopback QUIC    = 1 MB/s  (OS loopback stack diagnostic — NOT the NIC path)\n"
                "                   stalled under the flood; rerun to sample again\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Whole runs

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> op) {
  // The coroutine runs on the runtime while the test thread waits on the future. The time limit
  // turns a hang into a failed test, and get() rethrows an exception that escaped the coroutine.
  auto done = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  if (done.wait_for(std::chrono::seconds(300)) != std::future_status::ready) throw std::runtime_error("benchmark hung");
  return done.get();
}

// The rate is a by-value parameter and so lives in the coroutine frame; the lambda that called
// this may be gone by the time it is awaited.
asio::awaitable<Result<double>> fixed_rate(double v) { co_return v; }

// Runs the command with fake or real stages and reads back its effects. The expectations that no
// settings file exists, or that the rates are zero, need each test to begin without a saved
// baseline.
class BenchmarkRun : public quarn::test::LocalStateTest {
 protected:
  // The cipher policy the next transfer takes: the saved baseline's AEAD rates.
  static CipherPolicy next_transfer_cipher() {
    // Default arguments leave the cipher rates to the saved baseline, and going through
    // build_connect_options tests the path a connection uses.
    return build_connect_options(ConnArgs{}, SecurityOptions{}).connect.cipher;
  }

  // Stages that measure nothing; `chacha` is the ChaCha20 figure.
  BenchStages fake_stages(double chacha = 1.2e9) {
    BenchStages s;
    // This lambda is itself a coroutine, so it reaches its captured this through the closure
    // object: the BenchStages holding it must live until the stage has finished.
    s.disk = [this](std::filesystem::path dir, std::uint64_t mib) -> asio::awaitable<Result<DiskBench>> {
      disk_dir_ = dir;
      disk_mib_ = mib;
      co_return sample_report().disk;
    };
    s.hash = [](std::uint64_t) { return fixed_rate(3e9); };
    s.aes = [](std::uint64_t) { return fixed_rate(1.5e9); };
    s.chacha = [chacha](std::uint64_t) { return fixed_rate(chacha); };
    // The rate encodes the duration passed in, so a test can read from the report how many seconds
    // were requested: 3e8 means 3.
    s.loopback = [](std::uint64_t secs) { return fixed_rate(static_cast<double>(secs) * 1e8); };
    return s;
  }

  Outcome run(benchmark::Hardware options, bool json, BenchStages stages) {
    // The wait happens inside the captured call, so all output of the coroutine is written before
    // capturing ends. Both arguments are moved from, so each call needs its own stages.
    return testing::capture_command(
        [&] { return run_on(rt_, run_benchmark_hardware(std::move(options), json, std::move(stages))); });
  }

  std::filesystem::path settings_file() const { return root() / "gui_settings.json"; }

  Runtime rt_{2};
  // Written by the fake disk stage inside the coroutine and read by the test after run() returns;
  // waiting on the future orders the two, so no lock is needed.
  std::filesystem::path disk_dir_;
  std::uint64_t disk_mib_ = 0;
};

TEST_F(BenchmarkRun, StageLinesGoToStderrAndTheSummaryToStdout) {
  auto o = run({.mb = 10, .path = "/some/disk", .loopback = false}, false, fake_stages());
  ASSERT_TRUE(o.result) << o.result.error().message;
  // The disk stage receives the clamped size, not the 10 that was asked for.
  EXPECT_EQ(disk_mib_, 64u);
  EXPECT_EQ(disk_dir_, "/some/disk");
  EXPECT_EQ(o.err,
            "Hardware benchmark: 64 MiB per stage, unbuffered I/O in /some/disk\n"
            "  disk sequential (write, then read back)… 500 MB/s write, 900 MB/s read\n"
            "  disk random 64K×4… read 100 MB/s (1500 IOPS), write 80 MB/s (1200 IOPS)\n"
            "  BLAKE3 manifest/verify pass… 3.00 GB/s\n"
            "  wire crypto (AES-256-GCM AEAD)… 1.50 GB/s\n"
            "  wire crypto (ChaCha20-Poly1305 AEAD)… 1.20 GB/s\n"
            "baseline saved for the GUI's Hardware card (a GUI running now may overwrite it)\n");
  EXPECT_TRUE(o.out.starts_with("\nsend ceiling     ≈ 900 MB/s")) << o.out;
  EXPECT_EQ(o.out.find("loopback"), std::string::npos);

  // The baseline reads back through `config get`.
  auto got = testing::capture_command([] { return run_config_command(config::Get{"hw_bench"}); });
  ASSERT_TRUE(got.result) << got.result.error().message;
  auto stored = nlohmann::ordered_json::parse(got.out);
  EXPECT_EQ(stored["mib"], 64);
  EXPECT_EQ(stored["dir"], "/some/disk");
  EXPECT_EQ(stored["crypto_chacha_bps"], 1.2e9);
  // A stage that was not run leaves its key out altogether, unlike an unmeasured rate, which is
  // stored as null.
  EXPECT_FALSE(stored.contains("loopback_bps"));

  const auto hint = next_transfer_cipher();
  EXPECT_EQ(hint.aes_gcm_bps, 1.5e9);
  EXPECT_EQ(hint.chacha_bps, 1.2e9);
}

// Like every other command's --json output: one object per line, members sorted at every level.
TEST_F(BenchmarkRun, JsonPrintsTheReportAsOneSortedLine) {
  // Needs ordered_json, which keeps the keys in the order of the text; plain nlohmann::json sorts
  // them while parsing and would hide a wrong order. Unsorted keys come back as a marker that
  // matches no expected list.
  const auto sorted_keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return std::is_sorted(keys.begin(), keys.end()) ? keys : std::vector<std::string>{"(unsorted)"};
  };
  for (bool loopback : {false, true}) {
    SCOPED_TRACE(loopback);
    auto o = run({.mb = 100000, .path = "/d", .loopback = loopback}, true, fake_stages());
    ASSERT_TRUE(o.result) << o.result.error().message;
    ASSERT_TRUE(o.out.ends_with("}\n")) << o.out;
    // The first newline must also be the last character, which proves that the report is a single
    // line.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    const auto report = nlohmann::ordered_json::parse(o.out);
    std::vector<std::string> want{"crypto_bps", "crypto_chacha_bps", "dir", "disk", "event", "hash_bps"};
    // Added between "hash_bps" and "mib" to keep the expected list sorted.
    if (loopback) want.push_back("loopback_bps");
    want.insert(want.end(), {"mib", "when_ms"});
    EXPECT_EQ(sorted_keys(report), want);
    EXPECT_EQ(sorted_keys(report["disk"]),
              (std::vector<std::string>{"rand_read_bps", "rand_read_iops", "rand_write_bps", "rand_write_iops",
                                        "read_bps", "write_bps", "write_head_bps", "write_tail_bps"}));
    EXPECT_EQ(report["event"], "benchmark");
    EXPECT_EQ(report["mib"], 65536);
    EXPECT_EQ(report["dir"], "/d");
    EXPECT_EQ(report["disk"]["rand_write_iops"], 1200);
    EXPECT_EQ(report["crypto_chacha_bps"], 1.2e9);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LE(report["when_ms"].get<std::int64_t>(), now_ms);
    // The ten-minute window is wider than the 300 seconds run_on allows, so a slow run cannot fail
    // here, while a time in seconds instead of milliseconds would.
    EXPECT_GT(report["when_ms"].get<std::int64_t>(), now_ms - 600'000);
    if (loopback) {
      EXPECT_EQ(report["loopback_bps"], 3e8);  // the stage ran for 3 seconds
      EXPECT_NE(o.err.find("  loopback QUIC diagnostic… 300 MB/s\n"), std::string::npos) << o.err;
    }
    // Under --json the stage lines and this notice still go to stderr, leaving stdout to the
    // report.
    EXPECT_NE(o.err.find("baseline saved for the GUI's Hardware card"), std::string::npos);
  }
  // The saved baseline is the report itself, without the event's name.
  auto got = testing::capture_command([] { return run_config_command(config::Get{"hw_bench"}); });
  ASSERT_TRUE(got.result) << got.result.error().message;
  EXPECT_FALSE(nlohmann::json::parse(got.out).contains("event")) << got.out;
}

// Every line either stream carries fits an 80-column terminal, with the widest figures and every
// optional line and note at once.
TEST_F(BenchmarkRun, EveryLineFitsEightyColumns) {
  BenchStages s;
  s.disk = [](std::filesystem::path, std::uint64_t) -> asio::awaitable<Result<DiskBench>> {
    // A head of 99.99 GB/s against a tail of 10 GB/s is a drop of about 90%, which brings out the
    // warning, and 64 MiB brings the rerun hint.
    co_return DiskBench{.write_bps = 99.99e9, .read_bps = 99.99e9, .write_head_bps = 99.99e9,
                        .write_tail_bps = 10e9, .rand_read_bps = 9.99e9, .rand_read_iops = 152435,
                        .rand_write_bps = 9.99e9, .rand_write_iops = 152435};
  };
  s.hash = [](std::uint64_t) { return fixed_rate(99.99e9); };
  s.aes = [](std::uint64_t) { return fixed_rate(12.5e9); };
  s.chacha = [](std::uint64_t) { return fixed_rate(99.99e9); };  // the longer choice text
  s.loopback = [](std::uint64_t) { return fixed_rate(999'000); };  // with the stall note
  auto o = run({.mb = 64, .path = "/d", .loopback = true}, false, s);
  ASSERT_TRUE(o.result) << o.result.error().message;
  // These three are assertions because the width check would pass without testing anything if the
  // optional lines were not there.
  ASSERT_NE(o.out.find("ChaCha20-Poly1305 first"), std::string::npos) << o.out;
  ASSERT_NE(o.out.find("stalled under the flood"), std::string::npos) << o.out;
  ASSERT_NE(o.out.find("rerun with --mb 8192"), std::string::npos) << o.out;
  for (const std::string* text : {&o.out, &o.err}) {
    std::size_t at = 0;
    for (std::size_t nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string_view line(text->data() + at, nl - at);
      // Measured in columns, not bytes: characters such as ≈, → and … take several bytes in UTF-8,
      // so a byte count would reject lines that fit.
      EXPECT_LE(display_columns(line), 80u) << line;
    }
  }
}

TEST_F(BenchmarkRun, UnmeasuredRatePublishesZeroes) {
  // AES was measured at 1.5 GB/s, yet both rates are published as zero: they are useful as a pair,
  // and one alone gives no comparison. The run itself succeeds, and the file stores null because
  // JSON has no NaN.
  auto o = run({.mb = 64, .path = "/d", .loopback = false}, false, fake_stages(NAN));
  ASSERT_TRUE(o.result) << o.result.error().message;
  const auto hint = next_transfer_cipher();
  EXPECT_EQ(hint.aes_gcm_bps, 0.0);
  EXPECT_EQ(hint.chacha_bps, 0.0);
  auto stored = nlohmann::ordered_json::parse(quarn::test::read_bytes(settings_file()));
  EXPECT_TRUE(stored["hw_bench"]["crypto_chacha_bps"].is_null()) << stored.dump();
}

TEST_F(BenchmarkRun, FailingStageEndsTheRunAndSavesNothing) {
  BenchStages s = fake_stages();
  s.aes = [](std::uint64_t) -> asio::awaitable<Result<double>> { co_return fail(ErrorKind::Io, "benchmark task: boom"); };
  auto o = run({.mb = 64, .path = "/d", .loopback = false}, false, s);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "benchmark task: boom");
  // A stage's label is written before the stage runs and its figure afterwards, so the error
  // stream stops right after the label of the stage that failed.
  EXPECT_TRUE(o.err.ends_with("  wire crypto (AES-256-GCM AEAD)… ")) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(next_transfer_cipher().aes_gcm_bps, 0.0);
}

TEST_F(BenchmarkRun, LockedProfileGetsANoteAndStillSucceeds) {
  set_active_account("alice");
  std::filesystem::create_directories(account_dir());
  quarn::test::write_bytes(account_dir() / ".sealed", R"({"gen":1,"signal":"wss://hub.example/ws","v":1})");
  // Not valid JSON on purpose: the run must neither parse nor replace it. Failing to save is
  // reported as a note, the summary is still printed, and the bytes are compared at the end.
  quarn::test::write_bytes(account_dir() / "gui_settings.json", "sealed bytes we cannot read");
  auto o = run({.mb = 64, .path = "/d", .loopback = false}, false, fake_stages());
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_NE(o.err.find("note: baseline not saved ("), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("baseline saved for"), std::string::npos) << o.err;
  EXPECT_FALSE(o.out.empty());
  EXPECT_EQ(quarn::test::read_bytes(account_dir() / "gui_settings.json"), "sealed bytes we cannot read");
}

TEST_F(BenchmarkRun, TmpfsFailsTheDiskStageWithoutSavingOrPublishing) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::string tmpl = "/dev/shm/quarn-bench-tmpfs-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl must hold the final name before it is
  // copied into the cleanup object below.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      // The error_code overload reports failure without throwing, which matters in a destructor
      // that may run while a failed assertion is leaving the test.
      std::filesystem::remove_all(path, ec);
    }
  } dir{tmpl};
  // Empty braces select the real stages. The disk stage fails when it creates its file, so nothing
  // is saved and the cipher policy remains the default one.
  auto o = run({.mb = 64, .path = dir.path, .loopback = false}, false, {});
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(o.result.error().message.starts_with("create " + dir.path)) << o.result.error().message;
  EXPECT_NE(o.result.error().message.find(
                "(unbuffered I/O — a filesystem without O_DIRECT support, e.g. tmpfs, cannot give honest numbers; pick "
                "another --path)"),
            std::string::npos)
      << o.result.error().message;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(next_transfer_cipher(), CipherPolicy{});
}

TEST_F(BenchmarkRun, RealStagesAtTheSmallestSize) {
  quarn::testing::TempDir dir("quarn-bench-disk");
  // The directory must be on a filesystem that supports O_DIRECT, or the disk stage fails as in
  // the test above.
  auto o = run({.mb = 1, .path = dir.path(), .loopback = false}, true, {});
  ASSERT_TRUE(o.result) << o.result.error().message;
  const auto report = nlohmann::ordered_json::parse(o.out);
  EXPECT_EQ(report["mib"], 64);
  EXPECT_GT(report["disk"]["write_bps"].get<double>(), 0);
  EXPECT_GT(report["hash_bps"].get<double>(), 0);
  const double aes = report["crypto_bps"].get<double>();
  const double chacha = report["crypto_chacha_bps"].get<double>();
  const auto hint = next_transfer_cipher();
  // Exact equality of doubles: the rates must survive being written to the report and to the
  // settings without losing digits.
  EXPECT_EQ(hint.aes_gcm_bps, aes);
  EXPECT_EQ(hint.chacha_bps, chacha);
  // The disk stage has to remove its own test files; TempDir would otherwise hide any leftovers.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace quarn::cli
