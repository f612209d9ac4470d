// The `quarn s3` program against s3rver, each run a child process of this bench: `up` and `down`
// of one file on tmpfs over one address and bonded over 127.0.0.1 and 127.0.0.2, each beside
// curl --aws-sigv4 doing the same PUT or GET in the same round (3 rounds), each `up` also beside
// curl sending that route's multipart sequence (5 MiB parts 8 at a time by the store's writer over
// one address, 16 MiB parts 8 at a time split over the two when bonded), then `speedtest` at
// --mb 1024 and at a smaller --mb. The integration is saved by `quarn s3 add` into a throw-away
// configuration folder, its secret in a private gnome-keyring.
// Figures: the median MB/s and CPU seconds per GiB (user plus system, from wait4) of each row, the
// server's own CPU seconds per GiB over each row, the parts' MB/s and the completion's seconds of
// each multipart row (the program's from when the server began writing the joined object, which it
// does a few tens of milliseconds after the completion arrives), the program's rows as shares of
// curl's, the peak
// resident size of each `up`/`down` and of both speed tests, and the ratio of the large speed
// test's peak to the small one's (near 1.0 when the payload is streamed). QUARN_BENCH_S3_BYTES sets
// the file size (1 GiB), QUARN_BENCH_SMALL_MB the smaller speed test (64).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/child_run.hpp"
#include "bench/curl_multipart.hpp"
#include "bench/server_cpu.hpp"
#include "s3/multipart.hpp"
#include "s3/object_store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

using namespace quarn;
namespace testing = quarn::testing;

constexpr int ROUNDS = 3;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using bench::ChildRun;
using bench::run_child;

void BM_StorageCliAgainstS3rver(benchmark::State& state) {
  const std::uint64_t size = env_number("QUARN_BENCH_S3_BYTES", std::uint64_t(1) << 30);
  const std::uint64_t small_mb = env_number("QUARN_BENCH_SMALL_MB", 64);
  testing::KeyringSession keyring;
  testing::S3rver server;
  if (!keyring.ok() || !server.ok()) {
    state.SkipWithError(("a server did not start: " + keyring.error() + server.error()).c_str());
    return;
  }
  testing::TempDir config("quarn-storage-cli-bench");
  // The files live on tmpfs, so the disk is not what is measured.
  const std::string work = fmt::format("/dev/shm/quarn-storage-cli-bench-{}", ::getpid());
  std::filesystem::create_directories(work);
  const std::string file = work + "/source.bin";
  const std::string log = work + "/child.log";
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", config.path()},
                                                  {"HOME", config.path()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                  {"QUARN_S3_SECRET", ""}};
  auto quarn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return run_child(args, env, log);
  };
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  const ChildRun added = quarn({"s3", "add", "--name", "bench", "--provider", "minio", "--bucket", server.bucket(),
                                "--endpoint", server.endpoint(), "--access-key", testing::S3rver::access_key,
                                "--secret", testing::S3rver::secret_key, "--path-style", "--allow-http"});
  if (added.exit_code != 0) {
    state.SkipWithError(("s3 add: " + testing::read_file_text(log)).c_str());
    std::filesystem::remove_all(work);
    return;
  }
  const std::string object = fmt::format("{}/{}/curl.bin", server.endpoint(), server.bucket());
  const std::vector<std::string> sigv4 = {"curl", "-sf", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                          "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  auto curl = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = sigv4;
    args.insert(args.end(), tail.begin(), tail.end());
    return run_child(args, {}, log);
  };
  const std::vector<std::string> bonded = {"--interface", "127.0.0.1", "--interface", "127.0.0.2"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string copy = work + "/copy.bin";

  // The server's own CPU time beside each row: the same bytes cost it more as parts it assembles
  // at the end than as one PUT.
  const pid_t node = bench::find_process(server.data_dir());
  struct Rows {
    std::vector<double> mbps, cpu, server_cpu, rss, parts_mbps, completion;
  };
  std::map<std::string, Rows> rows;
  auto row = [&](const std::string& name, auto run, std::uint64_t bytes) {
    const double server0 = node > 0 ? bench::process_cpu_seconds(node) : 0;
    const ChildRun r = run();
    const double server = node > 0 ? bench::process_cpu_seconds(node) - server0 : 0;
    if (r.exit_code != 0) state.SkipWithError((name + " failed: " + testing::read_file_text(log)).c_str());
    const double gib = static_cast<double>(bytes) / GIB;
    Rows& out = rows[name];
    out.mbps.push_back(r.seconds > 0 ? static_cast<double>(bytes) / 1e6 / r.seconds : 0);
    out.cpu.push_back(r.cpu_seconds / gib);
    out.server_cpu.push_back(server / gib);
    out.rss.push_back(r.peak_rss_mib);
    return r.seconds;
  };
  // An upload of the program whose object is removed first, so that the completion's file is seen
  // appearing.
  const std::string uploaded = fmt::format("{}/{}/source.bin", server.endpoint(), server.bucket());
  auto upload_row = [&](const std::string& name, auto run) {
    bench::delete_object(uploaded);
    bench::CompletionWatch watch(server, "source.bin");
    const double seconds = row(name, run, size);
    const double completion = watch.seconds_before(std::chrono::steady_clock::now()).value_or(0);
    rows[name].completion.push_back(completion);
    rows[name].parts_mbps.push_back(static_cast<double>(size) / 1e6 / (seconds - completion));
  };
  const std::string twin_object = fmt::format("{}/{}/curl_mp.bin", server.endpoint(), server.bucket());
  const auto store_parts = bench::cut_parts(file, s3::MULTIPART_PART_BYTES, work + "/store_parts");
  const auto lane_parts = bench::cut_parts(file, s3::part_size_for(size), work + "/lane_parts");
  auto twin_row = [&](const std::string& name, const std::vector<std::string>& parts,
                      const std::vector<std::string>& interfaces) {
    const double server0 = node > 0 ? bench::process_cpu_seconds(node) : 0;
    const auto t = bench::curl_multipart(twin_object, parts, 8, interfaces);
    const double server = node > 0 ? bench::process_cpu_seconds(node) - server0 : 0;
    if (!t.ok) state.SkipWithError((name + " failed").c_str());
    const double gib = static_cast<double>(size) / GIB;
    Rows& out = rows[name];
    out.mbps.push_back(static_cast<double>(size) / 1e6 / t.total_s());
    out.cpu.push_back(t.cpu_s / gib);
    out.server_cpu.push_back(server / gib);
    out.parts_mbps.push_back(static_cast<double>(size) / 1e6 / t.parts_s);
    out.completion.push_back(t.completion_s);
  };
  auto fresh = [&] { std::filesystem::remove(copy); };

  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      row("curl_put", [&] { return curl({"-o", "/dev/null", "-T", file, object}); }, size);
      upload_row("up", [&] { return quarn({"s3", "up", "bench", file}); });
      twin_row("curl_mp", store_parts, {});
      row("curl_put", [&] { return curl({"-o", "/dev/null", "-T", file, object}); }, size);
      upload_row("up_bonded", [&] { return quarn(with({"s3", "up", "bench", file}, bonded)); });
      twin_row("curl_mp_bonded", lane_parts, {"127.0.0.1", "127.0.0.2"});
      fresh();
      row("curl_get", [&] { return curl({"-o", copy, object}); }, size);
      fresh();
      row("down", [&] { return quarn({"s3", "down", "bench", "source.bin", copy}); }, size);
      fresh();
      row("curl_get", [&] { return curl({"-o", copy, object}); }, size);
      fresh();
      row("down_bonded", [&] { return quarn(with({"s3", "down", "bench", "source.bin", copy}, bonded)); }, size);
      fresh();
      // Each moves its payload up and back down.
      row("speedtest_large", [&] { return quarn({"s3", "speedtest", "bench", "--mb", "1024"}); },
          std::uint64_t(2) << 30);
      row("speedtest_small", [&] { return quarn({"s3", "speedtest", "bench", "--mb", std::to_string(small_mb)}); },
          (small_mb << 20) * 2);
    }
    for (const auto& [name, r] : rows) {
      if (!name.starts_with("speedtest")) {
        state.counters[name + "_MBps"] = median(r.mbps);
        state.counters[name + "_cpu_s_per_GiB"] = median(r.cpu);
        state.counters[name + "_server_cpu_s_per_GiB"] = median(r.server_cpu);
      }
      if (!r.completion.empty()) {
        state.counters[name + "_parts_MBps"] = median(r.parts_mbps);
        state.counters[name + "_completion_s"] = median(r.completion);
      }
      if (r.rss.empty()) continue;
      state.counters[name + "_peak_rss_MiB"] = median(r.rss);
    }
    auto share = [&](const std::string& ours, const std::string& theirs) {
      const double base = median(rows[theirs].mbps);
      state.counters[ours + "_share_of_" + theirs + "_pct"] = base > 0 ? 100 * median(rows[ours].mbps) / base : 0;
    };
    share("up", "curl_put");
    share("up_bonded", "curl_put");
    share("up", "curl_mp");
    share("up_bonded", "curl_mp_bonded");
    share("down", "curl_get");
    share("down_bonded", "curl_get");
    const double small_rss = median(rows["speedtest_small"].rss);
    state.counters["speedtest_rss_large_over_small"] =
        small_rss > 0 ? median(rows["speedtest_large"].rss) / small_rss : 0;
    state.counters["file_MiB"] = static_cast<double>(size >> 20);
    state.counters["speedtest_small_mb"] = static_cast<double>(small_mb);
  }
  std::filesystem::remove_all(work);
}
BENCHMARK(BM_StorageCliAgainstS3rver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
