// The cloud client moving one large file each way against an in-process source and sink: a
// download_to_path and a streamed PUT through the authorised request path, over plain HTTP, TLS
// straight to the server, and nghttpx in front (HTTP/1.1, HTTP/2 with fixed windows, HTTP/2 with
// adaptive windows), each beside curl on the same URL in the same run. Figures: MB/s, CPU seconds
// per GiB (this process plus its finished children, so the in-process server counts on both
// sides) and the peak resident size of our client (reset before each of our runs). The upload
// dispatch of a one-stream caller (one chunked PUT to the same route) runs beside them too.
// QUARN_BENCH_CLOUD_BYTES sets the size (2 GiB), QUARN_BENCH_CLOUD_LANES a comma-separated choice
// of lanes (all), QUARN_BENCH_CLOUD_ROUNDS the rounds (1): each of our rows runs next to curl's
// and a figure is the median over the rounds, as other work on the machine comes and goes.
// QUARN_BENCH_FRONT_WINDOW gives nghttpx larger HTTP/2 windows for what it receives (its own
// 65,535 bytes); curl's rows go through the same front. QUARN_BENCH_CLOUD_DIR is the folder the
// source and the downloads go in (/tmp; /dev/shm takes the disk, and our flush before the rename,
// out of every row). Our client runs on as many task threads as the programs give it (one, or
// QUARN_WORKER_THREADS).
//
// A second figure set: the folder walk of folder uploads over a tree of QUARN_BENCH_WALK_FILES
// files (100,000) beside `find -type f -printf '%s %P\n'`, which reads each file's size as well,
// in entries per second.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/server_cpu.hpp"
#include "cloud/client.hpp"
#include "cloud/dispatch.hpp"
#include "cloud/download.hpp"
#include "cloud/folder.hpp"
#include "cloud/request.hpp"
#include "core/large_buffer.hpp"
#include "core/runtime.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"

namespace {

// This process and the children it waited for (the program under measure).
double cpu_seconds_with_children() {
  return quarn::bench::rusage_cpu_seconds(RUSAGE_SELF) + quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN);
}


// Our rows run under the allocator settings of the programs, as a user's transfer does.
[[maybe_unused]] const bool tuned_as_the_programs = [] {
  quarn::tune_allocator();
  return true;
}();

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::cloud;

std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(2) << 30);
}

int bench_rounds() {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 1;
}

std::string bench_folder() {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_DIR");
  return v && *v ? v : "/tmp";
}

bool lane_chosen(std::string_view name) {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_LANES");
  if (!v || !*v) return true;
  const std::string list = fmt::format(",{},", v);
  return list.find(fmt::format(",{},", name)) != std::string::npos;
}

// The kernel's high-water mark of this process, which writing 5 to clear_refs resets.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}
double curl_peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

asio::awaitable<Result<std::string>> bench_token() { co_return std::string("bench-token"); }

http::BodySource file_source(const std::string& path) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  return [in]() -> asio::awaitable<Result<std::string>> {
    std::string piece(256 * 1024, '\0');
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.resize(static_cast<std::size_t>(in->gcount()));
    co_return piece;
  };
}

asio::awaitable<bool> put_file(const CloudClient& c, std::string path, std::uint64_t size) {
  http::StreamRequest r;
  r.method = "PUT";
  r.url = c.base_url + "/file?path=bench.bin";
  r.source = file_source(path);
  r.source_length = size;
  auto res = co_await send_authorized(c, std::move(r));
  if (!res) co_return false;
  auto body = co_await res->read_all();
  co_return body && res->status == 200;
}

struct Lane {
  const char* name;
  CloudHttpMode mode;
  const char* curl_version;
  bool tls;
  bool front;
};

// Each round's figures, by counter name; the medians become the counters.
using Samples = std::map<std::string, std::vector<double>>;

template <class F>
void timed(Samples& samples, const std::string& name, std::uint64_t bytes, F f) {
  const double cpu0 = cpu_seconds_with_children();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gib = static_cast<double>(bytes) / double(1 << 30);
  samples[name + "_MBps"].push_back(ok ? static_cast<double>(bytes) / 1e6 / s : 0);
  samples[name + "_cpu_s_per_GiB"].push_back((cpu_seconds_with_children() - cpu0) / gib);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_CloudClientBesideCurl(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  const Lane lanes[] = {
      {"plain", CloudHttpMode::Http1, "--http1.1", false, false},
      {"tls", CloudHttpMode::Http1, "--http1.1", true, false},
      {"front_http1", CloudHttpMode::Http1, "--http1.1", true, true},
      {"front_auto", CloudHttpMode::Auto, "--http2", true, true},
      {"front_adaptive", CloudHttpMode::H2Adaptive, "--http2", true, true},
  };
  auto script = [size](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    if (r.method == "GET") reply.generated_bytes = size;
    return reply;
  };
  testing::RecordingServer plain(script);
  testing::RecordingServer tls(script, {"localhost", "127.0.0.1"});
  testing::NghttpxOptions front_options;
  if (const char* v = std::getenv("QUARN_BENCH_FRONT_WINDOW"))
    front_options.http2_window = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
  testing::Nghttpx front(plain.port(), {"localhost", "127.0.0.1"}, front_options);
  if (!plain.ok() || !tls.ok() || !front.ok()) {
    state.SkipWithError("a server did not start");
    return;
  }
  testing::TempDir dir("quarn-cloud-bench", bench_folder());
  const std::string source = dir.path() + "/source.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + source, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  const std::string ca = dir.path() + "/ca.pem";
  Runtime rt(client_task_threads());
  const int rounds = bench_rounds();
  for (auto _ : state) {
    Samples samples;
    for (int round = 0; round < rounds; ++round) {
      for (const Lane& lane : lanes) {
        if (!lane_chosen(lane.name)) continue;
        const std::string origin = lane.front ? front.base_url()
                                   : lane.tls ? fmt::format("https://127.0.0.1:{}", tls.port())
                                              : fmt::format("http://127.0.0.1:{}", plain.port());
        std::ofstream(ca) << (lane.front ? front.ca_pem() : tls.ca_pem());
        CloudClient c;
        c.base_url = origin + "/storage";
        c.http_mode = lane.mode;
        if (lane.tls) c.lane_options.extra_root_pems = {lane.front ? front.ca_pem() : tls.ca_pem()};
        c.http = build_lane_client(lane.mode, c.lane_options);
        c.token = [] { return bench_token(); };
        const std::string name = lane.name;
        const std::string dest = dir.path() + "/down.bin";

        std::vector<std::string> curl{"curl", "-s", "-f", lane.curl_version, "-H", "Authorization: Bearer bench-token"};
        if (lane.tls) curl.insert(curl.end(), {"--cacert", ca});

        reset_peak_rss();
        timed(samples, name + "_ours_get", size, [&] {
          auto get = download_to_path(nullptr, "bench.bin", dest, c);
          return asio::co_spawn(rt.executor(), std::move(get), asio::use_future).get().has_value();
        });
        std::filesystem::remove(dest);
        timed(samples, name + "_curl_get", size, [&] {
          auto argv = curl;
          argv.insert(argv.end(), {"-o", dest, c.base_url + "/file?path=bench.bin"});
          return testing::run_command(argv, {}, std::chrono::minutes(10)).exit_code == 0;
        });
        std::filesystem::remove(dest);
        timed(samples, name + "_ours_put", size, [&] {
          return asio::co_spawn(rt.executor(), put_file(c, source, size), asio::use_future).get();
        });
        timed(samples, name + "_curl_put", size, [&] {
          auto argv = curl;
          argv.insert(argv.end(), {"-o", "/dev/null", "-T", source, c.base_url + "/file?path=bench.bin"});
          return testing::run_command(argv, {}, std::chrono::minutes(10)).exit_code == 0;
        });
        CloudClient one = c;
        one.parallel = 1;
        one.parallel_fixed = true;
        timed(samples, name + "_ours_dispatch", size, [&] {
          auto put = dispatch_upload(nullptr, source, "bench.bin", one);
          return asio::co_spawn(rt.executor(), std::move(put), asio::use_future).get().has_value();
        });
        // curl's rows between ours run in children: the mark is still our client's alone.
        samples[name + "_ours_peak_rss_MiB"].push_back(peak_rss_mib());
        samples[name + "_label_h2"].push_back(last_protocol(c).value_or("").find("HTTP/2") != std::string::npos);
      }
    }
    for (const auto& [name, values] : samples) state.counters[name] = median(values);
    state.counters["curl_peak_rss_MiB"] = curl_peak_rss_mib();
  }
}
BENCHMARK(BM_CloudClientBesideCurl)->Iterations(1)->Unit(benchmark::kSecond);

std::uint64_t walk_files() {
  const char* v = std::getenv("QUARN_BENCH_WALK_FILES");
  return v ? std::strtoull(v, nullptr, 10) : 100000;
}

void BM_FolderWalkBesideFind(benchmark::State& state) {
  const std::uint64_t files = walk_files();
  testing::TempDir dir("quarn-walk-bench");
  // A thousand files a folder, each of a few bytes.
  for (std::uint64_t i = 0; i < files; ++i) {
    const auto folder = std::filesystem::path(dir.path()) / fmt::format("d{}", i / 1000) / fmt::format("e{}", i / 100 % 10);
    if (i % 100 == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder / fmt::format("f{}.bin", i)) << i;
  }
  // One pass of each settles the caches after the tree was written; then the best of three rounds,
  // ours and find taking turns, since the machine may be busy with other work.
  const std::vector<std::string> find{"find", dir.path(), "-type", "f", "-printf", "%s %P\n"};
  (void)collect_upload_files(dir.path());
  (void)testing::run_command(find, {}, std::chrono::minutes(5));
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    std::size_t listed = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      auto walked = collect_upload_files(dir.path());
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      listed = walked ? walked->size() : 0;
      ours = std::max(ours, static_cast<double>(listed) / s);

      t0 = std::chrono::steady_clock::now();
      auto found = testing::run_command(find, {}, std::chrono::minutes(5));
      s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto lines = static_cast<double>(std::count(found.output.begin(), found.output.end(), '\n'));
      if (found.exit_code == 0) theirs = std::max(theirs, lines / s);
    }
    state.counters["ours_entries"] = static_cast<double>(listed);
    state.counters["ours_entries_per_s"] = ours;
    state.counters["find_entries_per_s"] = theirs;
  }
}
BENCHMARK(BM_FolderWalkBesideFind)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
