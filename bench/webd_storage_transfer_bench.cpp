// Storage transfers through the daemon's API beside `quarn s3 up` / `down` and curl's multipart
// sequence, in one run against s3rver: one large file up and down over one address and bonded over
// 127.0.0.1 and 127.0.0.2, then a folder of small files up and down. The daemon serves in this
// process (POST /api/s3/upload with the scripted chooser, /api/s3/download into a granted folder,
// each followed by polling /api/s3/progress until it ends); the program, curl and s3rver are
// children. The program has no folder upload, so its small-file rows are one `up` / `down` run a
// file, over the first QUARN_BENCH_CLI_SMALL_FILES (100) of them.
// Figures: the median MB/s (files/s for the small files) of each row over 3 rounds, the daemon's as
// a share of the program's, the daemon's peak resident growth on the large file and on an eighth of
// it, and the CPU the progress route costs (this process: the daemon and the polling client) with
// 20 transfers in the table when polled 10 times a second.
// QUARN_BENCH_S3_BYTES sets the large file (2 GiB), QUARN_BENCH_SMALL_FILES how many small files
// (1000) and QUARN_BENCH_SMALL_FILE_BYTES their size (16 KiB); QUARN_BENCH_WORK_DIR where the files
// live (a temporary folder on the disk).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/curl_multipart.hpp"
#include "bench/server_cpu.hpp"
#include "bench/webd_storage_daemon.hpp"
#include "s3/multipart.hpp"
#include "s3/object_store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "webd/api/s3api/s3api_transfers.hpp"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
namespace testing = quarn::testing;

constexpr int ROUNDS = 3;
using bench::env_number;
using bench::median;
using bench::Run;
using bench::run_program;
using bench::seconds_since;
using Daemon = bench::StorageBenchDaemon;

std::string interfaces_json(bool bonded) { return bonded ? R"(,"interfaces":["127.0.0.1","127.0.0.2"])" : ""; }

void BM_StorageTransfersThroughTheDaemonBesideTheProgram(benchmark::State& state) {
  const std::uint64_t size = env_number("QUARN_BENCH_S3_BYTES", std::uint64_t(2) << 30);
  const std::uint64_t small_files = env_number("QUARN_BENCH_SMALL_FILES", 1000);
  const std::uint64_t small_bytes = env_number("QUARN_BENCH_SMALL_FILE_BYTES", 16 << 10);
  const std::uint64_t cli_small = std::min(small_files, env_number("QUARN_BENCH_CLI_SMALL_FILES", 100));
  testing::KeyringSession keyring;
  testing::S3rver server;
  if (!keyring.ok() || !server.ok()) {
    state.SkipWithError(("a server did not start: " + keyring.error() + server.error()).c_str());
    return;
  }
  const char* work_root = std::getenv("QUARN_BENCH_WORK_DIR");
  testing::TempDir work_dir("quarn-webd-storage-bench", work_root ? work_root : "/tmp");
  const std::string work = work_dir.path();
  const std::string config = work + "/cli-config";
  fs::create_directories(config);
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", config},
                                                  {"HOME", config},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                  {"QUARN_S3_SECRET", ""}};
  auto quarn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return run_program(args, env);
  };
  const std::string file = work + "/large.bin";
  const std::string eighth = work + "/eighth.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(10));
  testing::run_command({"dd", "if=" + file, "of=" + eighth, "bs=1M", "count=" + std::to_string(size >> 23)}, {},
                       std::chrono::minutes(10));
  const std::string small_dir = work + "/small";
  fs::create_directories(small_dir);
  std::vector<std::string> small_names;
  for (std::uint64_t i = 0; i < small_files; ++i) {
    small_names.push_back(fmt::format("f{:04}.bin", i));
    std::string bytes(small_bytes, '\0');
    for (std::uint64_t j = 0; j < small_bytes; ++j) bytes[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
    std::ofstream(small_dir + "/" + small_names.back(), std::ios::binary) << bytes;
  }
  const Run added = quarn({"s3", "add", "--name", "bench", "--provider", "minio", "--bucket", server.bucket(),
                           "--endpoint", server.endpoint(), "--access-key", testing::S3rver::access_key, "--secret",
                           testing::S3rver::secret_key, "--path-style", "--allow-http"});
  if (!added.ok) {
    state.SkipWithError(("s3 add: " + added.error).c_str());
    return;
  }
  Daemon daemon(work);
  if (const std::string failed = daemon.start(server); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const std::vector<std::string> bonded_args = {"--interface", "127.0.0.1", "--interface", "127.0.0.2"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string cli_dl = work + "/cli-dl";
  const std::string dl = daemon.download_dir();
  fs::create_directories(cli_dl);
  const auto store_parts = bench::cut_parts(file, s3::MULTIPART_PART_BYTES, work + "/store_parts");
  const auto lane_parts = bench::cut_parts(file, s3::part_size_for(size), work + "/lane_parts");
  const std::string twin_object = fmt::format("{}/{}/curl_mp.bin", server.endpoint(), server.bucket());

  std::map<std::string, std::vector<double>> rates;
  std::map<std::string, std::vector<double>> growth;
  auto note = [&](const std::string& name, const Run& r, double amount) {
    if (!r.ok) {
      state.SkipWithError((name + ": " + r.error).c_str());
      return;
    }
    rates[name].push_back(amount / r.secs);
    if (name.starts_with("daemon")) growth[name].push_back(r.peak_growth_mib);
  };
  const double mb = static_cast<double>(size) / 1e6;

  for (auto _ : state) {
    for (int round = 0; round < ROUNDS && !state.error_occurred(); ++round) {
      for (const bool bonded : {false, true}) {
        const std::string tail = bonded ? "_bonded" : "";
        note("cli_up" + tail, quarn(with({"s3", "up", "bench", file}, bonded ? bonded_args : std::vector<std::string>{})), mb);
        daemon.choose(file);
        note("daemon_up" + tail,
             daemon.transfer("/api/s3/upload", "{" + std::string(R"("parallelism":8)") + interfaces_json(bonded) + "}"), mb);
        const auto t = bench::curl_multipart(twin_object, bonded ? lane_parts : store_parts, 8,
                                             bonded ? std::vector<std::string>{"127.0.0.1", "127.0.0.2"}
                                                    : std::vector<std::string>{});
        if (t.ok) rates["curl_mp" + tail].push_back(mb / t.total_s());
        fs::remove(cli_dl + "/large.bin");
        note("cli_down" + tail,
             quarn(with({"s3", "down", "bench", "large.bin", cli_dl + "/large.bin"},
                        bonded ? bonded_args : std::vector<std::string>{})),
             mb);
        fs::remove(cli_dl + "/large.bin");
        fs::remove(dl + "/large.bin");
        note("daemon_down" + tail,
             daemon.transfer("/api/s3/download",
                             fmt::format(R"({{"key":"large.bin","name":"large.bin","destDir":"{}"{}}})", dl,
                                         interfaces_json(bonded))),
             mb);
        fs::remove(dl + "/large.bin");
      }

      // The small files: the program one run a file, the daemon the folder in one request.
      {
        const auto t0 = std::chrono::steady_clock::now();
        Run all{true};
        for (std::uint64_t i = 0; i < cli_small && all.ok; ++i)
          if (Run one = quarn({"s3", "up", "bench", small_dir + "/" + small_names[i], "cli-small"}); !one.ok) all = one;
        all.secs = seconds_since(t0);
        note("cli_small_up", all, static_cast<double>(cli_small));
      }
      daemon.choose(small_dir);
      note("daemon_small_up", daemon.transfer("/api/s3/upload", R"({"folder":true,"sub":"daemon-small","parallelism":8})"),
           static_cast<double>(small_files));
      {
        const auto t0 = std::chrono::steady_clock::now();
        Run all{true};
        for (std::uint64_t i = 0; i < cli_small && all.ok; ++i)
          if (Run one = quarn({"s3", "down", "bench", "cli-small/" + small_names[i], cli_dl + "/" + small_names[i]});
              !one.ok)
            all = one;
        all.secs = seconds_since(t0);
        note("cli_small_down", all, static_cast<double>(cli_small));
      }
      note("daemon_small_down",
           daemon.transfer("/api/s3/download",
                           fmt::format(R"({{"recursive":true,"sub":"daemon-small","name":"small-{}","destDir":"{}","parallelism":8}})",
                                       round, dl)),
           static_cast<double>(small_files));
      fs::remove_all(cli_dl);
      fs::create_directories(cli_dl);
      fs::remove_all(dl + fmt::format("/small-{}", round));
    }
    if (state.error_occurred()) break;

    // The peak on an eighth of the bytes: the same when the parts, not the file, are what is held.
    daemon.choose(eighth);
    const Run small_up = daemon.transfer("/api/s3/upload", R"({"parallelism":8})");
    note("daemon_up_eighth", small_up, mb / 8);
    const Run small_down = daemon.transfer(
        "/api/s3/download", fmt::format(R"({{"key":"eighth.bin","name":"eighth.bin","destDir":"{}"}})", dl));
    note("daemon_down_eighth", small_down, mb / 8);
    fs::remove(dl + "/eighth.bin");

    for (const auto& [name, r] : rates)
      state.counters[name + (name.find("small") != std::string::npos ? "_files_per_s" : "_MBps")] = median(r);
    for (const auto& [name, g] : growth) state.counters[name + "_peak_growth_MiB"] = median(g);
    auto share = [&](const std::string& ours, const std::string& theirs) {
      const double base = median(rates[theirs]);
      state.counters[ours + "_share_of_" + theirs + "_pct"] = base > 0 ? 100 * median(rates[ours]) / base : 0;
    };
    for (const std::string tail : {"", "_bonded"}) {
      share("daemon_up" + tail, "cli_up" + tail);
      share("daemon_down" + tail, "cli_down" + tail);
      share("daemon_up" + tail, "curl_mp" + tail);
    }

    // The progress route with 20 transfers in the table, polled 10 times a second by the page.
    for (int i = 0; i < 20; ++i) (void)webd::add_transfer(*daemon.app().storage, "Uploading x", true);
    constexpr int POLLS = 400;
    const double cpu0 = bench::rusage_cpu_seconds();
    for (int i = 0; i < POLLS; ++i) (void)daemon.client().get("/api/s3/progress");
    const double per_poll = (bench::rusage_cpu_seconds() - cpu0) / POLLS;
    state.counters["progress_poll_cpu_us"] = per_poll * 1e6;
    state.counters["progress_polling_core_percent_at_10_per_s"] = per_poll * 10 * 100;
    state.counters["file_MiB"] = static_cast<double>(size >> 20);
    state.counters["small_files"] = static_cast<double>(small_files);
    state.counters["cli_small_files"] = static_cast<double>(cli_small);
  }
}
BENCHMARK(BM_StorageTransfersThroughTheDaemonBesideTheProgram)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
