// The daemon's storage listing and probes beside the command line doing the same, in one run
// against the same s3rver bucket: /api/s3/list of a folder of QUARN_BENCH_LIST_OBJECTS (10,000)
// objects beside `quarn s3 list`, /api/s3/autotune beside `quarn s3 autotune --mb 32` and
// /api/s3/speedtest beside `quarn s3 speedtest --mb 16 --parallel 8` (the daemon's sizes and
// parallelism). The daemon serves in this process; the program and s3rver are children.
// Figures: the median time of each row over 3 rounds, the daemon's as a share of the program's,
// the daemon's peak resident growth over the listing beside the program's whole peak (GNU time),
// the rates both speed tests report, and the load average before and after.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/webd_storage_daemon.hpp"
#include "core/json.hpp"
#include "s3/object_store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
namespace testing = quarn::testing;
namespace asio = boost::asio;

constexpr int ROUNDS = 3;

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The folder's objects, 16 puts at a time through the daemon's own connection.
std::string fill_folder(bench::StorageBenchDaemon& daemon, const std::string& folder, std::uint64_t count) {
  auto client = daemon.app().storage->current_client();
  if (!client) return "no connection";
  auto store = std::get<std::shared_ptr<s3::ObjectStore>>(client->backend);
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto worker = [store, next, folder, count]() -> asio::awaitable<std::string> {
    for (std::uint64_t i; (i = (*next)++) < count;) {
      auto putting = store->put(fmt::format("{}/obj-{:05}.bin", folder, i), std::string(64, 'x'));
      auto stored = co_await std::move(putting);
      if (!stored) co_return stored.error().message;
    }
    co_return std::string();
  };
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < 16; ++i) running.push_back(asio::co_spawn(daemon.runtime().executor(), worker(), asio::use_future));
  std::string failed;
  for (auto& f : running)
    if (std::string e = f.get(); !e.empty()) failed = e;
  return failed;
}

// Entries in a list reply; -1 when it is no listing.
double entry_count(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return -1;
  const json::Value* entries = parsed->as_object()->find("entries");
  return entries && entries->as_array() ? static_cast<double>(entries->as_array()->size()) : -1;
}

double number_member(const std::string& body, std::string_view key) {
  auto parsed = json::parse(body);
  const json::Value* v = parsed && parsed->is_object() ? parsed->as_object()->find(key) : nullptr;
  if (!v) return 0;
  if (const double* d = v->as_double()) return *d;
  if (const std::uint64_t* u = v->as_uint()) return static_cast<double>(*u);
  return 0;
}

void BM_StorageListingAndProbesThroughTheDaemonBesideTheProgram(benchmark::State& state) {
  const std::uint64_t objects = bench::env_number("QUARN_BENCH_LIST_OBJECTS", 10000);
  testing::KeyringSession keyring;
  testing::S3rver server;
  if (!keyring.ok() || !server.ok()) {
    state.SkipWithError(("a server did not start: " + keyring.error() + server.error()).c_str());
    return;
  }
  testing::TempDir work_dir("quarn-webd-storage-list-bench");
  const std::string work = work_dir.path();
  const std::string config = work + "/cli-config";
  fs::create_directories(config);
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", config},
                                                  {"HOME", config},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                  {"QUARN_S3_SECRET", ""}};
  const std::string rss_file = work + "/rss";
  // The program under GNU time, whose figure (KiB) goes to a file of its own.
  auto quarn = [&](std::vector<std::string> args, double* peak_mib = nullptr) {
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file, quarn::testing::program_path("quarn")});
    bench::Run r = bench::run_program(args, env);
    if (peak_mib) {
      double kib = 0;
      std::ifstream(rss_file) >> kib;
      *peak_mib = kib / 1024;
    }
    return r;
  };
  const bench::Run added = quarn({"s3", "add", "--name", "bench", "--provider", "minio", "--bucket", server.bucket(),
                                  "--endpoint", server.endpoint(), "--access-key", testing::S3rver::access_key,
                                  "--secret", testing::S3rver::secret_key, "--path-style", "--allow-http"});
  if (!added.ok) {
    state.SkipWithError(("s3 add: " + added.error).c_str());
    return;
  }
  bench::StorageBenchDaemon daemon(work);
  if (const std::string failed = daemon.start(server); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  if (const std::string failed = fill_folder(daemon, "big", objects); !failed.empty()) {
    state.SkipWithError(("filling the folder: " + failed).c_str());
    return;
  }

  std::map<std::string, std::vector<double>> rows;
  auto note = [&](const std::string& name, const bench::Run& r) {
    if (!r.ok) state.SkipWithError((name + ": " + r.error).c_str());
    else rows[name + "_s"].push_back(r.secs);
    return r.ok;
  };
  const double load_before = load_average();
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS && !state.error_occurred(); ++round) {
      const bench::Run listed = daemon.request("/api/s3/list", R"({"prefix":"big"})");
      if (note("daemon_list", listed)) {
        rows["daemon_list_peak_growth_MiB"].push_back(listed.peak_growth_mib);
        if (entry_count(listed.output) != static_cast<double>(objects))
          state.SkipWithError(fmt::format("the daemon listed {} entries", entry_count(listed.output)).c_str());
      }
      double cli_peak = 0;
      const bench::Run cli_listed = quarn({"s3", "list", "bench", "big"}, &cli_peak);
      if (note("cli_list", cli_listed)) rows["cli_list_peak_MiB"].push_back(cli_peak);

      const bench::Run tuned = daemon.request("/api/s3/autotune", "{}");
      if (note("daemon_autotune", tuned)) rows["daemon_autotune_recommended"].push_back(number_member(tuned.output, "recommended"));
      note("cli_autotune", quarn({"s3", "autotune", "bench", "--mb", "32"}));

      const bench::Run measured = daemon.request("/api/s3/speedtest", "{}");
      if (note("daemon_speedtest", measured)) {
        rows["daemon_speedtest_up_MBps"].push_back(number_member(measured.output, "upBps") / 1e6);
        rows["daemon_speedtest_down_MBps"].push_back(number_member(measured.output, "downBps") / 1e6);
      }
      note("cli_speedtest", quarn({"s3", "speedtest", "bench", "--mb", "16", "--parallel", "8"}));
    }
    if (state.error_occurred()) break;
    for (const auto& [name, values] : rows) state.counters[name] = bench::median(values);
    for (const std::string row : {"list", "autotune", "speedtest"}) {
      const double cli = bench::median(rows["cli_" + row + "_s"]);
      state.counters["daemon_" + row + "_time_pct_of_cli"] = cli > 0 ? 100 * bench::median(rows["daemon_" + row + "_s"]) / cli : 0;
    }
    state.counters["objects"] = static_cast<double>(objects);
    state.counters["load_1min_before"] = load_before;
    state.counters["load_1min_after"] = load_average();
  }
}
BENCHMARK(BM_StorageListingAndProbesThroughTheDaemonBesideTheProgram)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
