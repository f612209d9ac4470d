// Hosted uploads on the hub: a generated body streamed through stream_upload_body (booked in a
// throw-away PostgreSQL, then the multipart writer) into a local folder on tmpfs and into s3rver,
// beside the same bytes written straight through the store's multipart writer in the same run;
// and 16 MiB parts through stage_upload_part taking turns with the same parts put straight into the
// store.
// Figures: MB/s, ours as a share of the store's own, and the peak resident size of each step (the
// kernel's high-water mark, started anew before each step), for a 256 MiB and a 2 GiB body: the
// peaks should match, as nothing is held whole. QUARN_BENCH_UPLOAD_BYTES sets the larger size,
// QUARN_BENCH_ROUNDS the rounds of each pair (3; MB/s are their medians).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "s3/local_store.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::hub;

constexpr std::size_t PIECE = 1 << 20;  // what a socket read hands on, at most
constexpr std::uint64_t MIB = 1 << 20;
constexpr int PARTS = 32;

std::uint64_t large_bytes() {
  const char* v = std::getenv("QUARN_BENCH_UPLOAD_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(2) << 30);
}

// The kernel keeps the high-water mark of the resident set; writing 5 to clear_refs starts it anew.
// The heap is trimmed first so that what the last step freed is not counted again.
void reset_peak_rss(bool trim = true) {
  if (trim) ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024;
  }
  return 0;
}

int bench_rounds() {
  const char* v = std::getenv("QUARN_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Gives the step's MB/s, and sets its counters.
template <class F>
double timed(benchmark::State& state, const std::string& name, std::uint64_t bytes, F f) {
  reset_peak_rss();
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) state.SkipWithError((name + " failed").c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double mbps = static_cast<double>(bytes) / 1e6 / s;
  state.counters[name + "_MBps"] = mbps;
  state.counters[name + "_peak_rss_MiB"] = status_mib("VmHWM:");
  return mbps;
}

// `total` bytes in pieces of PIECE, each made as it is asked for, like a socket's.
quarn::http::BodySource generated(std::uint64_t total) {
  auto left = std::make_shared<std::uint64_t>(total);
  return [left]() -> asio::awaitable<Result<std::string>> {
    const std::uint64_t n = std::min<std::uint64_t>(*left, PIECE);
    *left -= n;
    co_return std::string(n, 'u');
  };
}

template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// The same pieces straight into the store's writer, with as many parts in flight.
asio::awaitable<Result<void>> direct_write(s3::ObjectStore& store, std::string key, std::uint64_t total) {
  auto writer = co_await store.start_multipart(key, UPLOAD_CHUNKS_IN_FLIGHT);
  if (!writer) co_return std::unexpected(writer.error());
  auto source = generated(total);
  for (;;) {
    auto piece = co_await source();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    if (auto room = co_await (*writer)->wait_in_flight(UPLOAD_CHUNKS_IN_FLIGHT - 1); !room) co_return room;
    if (auto wrote = co_await (*writer)->write(std::move(*piece)); !wrote) co_return wrote;
  }
  co_return co_await (*writer)->finish();
}

// One part of 16 MiB through stage_upload_part.
asio::awaitable<Result<void>> staged_part(const CloudConfig& config, UploadCaller caller, std::string id,
                                          std::uint32_t index) {
  auto stored = co_await stage_upload_part(config, caller, std::move(id), index, 16 * MIB, generated(16 * MIB));
  if (!stored) co_return fail(ErrorKind::Other, "part: " + cloud_error_reply(stored.error()).body());
  co_return Result<void>{};
}

// The same part straight into the store, gathered first as a staged part is: the store takes a
// part whole.
asio::awaitable<Result<void>> direct_part(s3::ObjectStore& store, std::uint32_t index) {
  std::string part;
  part.reserve(16 * MIB);
  auto source = generated(16 * MIB);
  for (;;) {
    auto piece = co_await source();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    part += *piece;
  }
  co_return co_await store.put(fmt::format("direct/parts/{}", index), std::move(part));
}

asio::awaitable<Result<void>> remove_direct_parts(s3::ObjectStore& store) {
  for (int i = 0; i < PARTS; ++i) (void)co_await store.remove(fmt::format("direct/parts/{}", i));
  co_return Result<void>{};
}

// Seconds and peak resident size of one side of the parts row, summed and kept over its steps.
// The heap is trimmed once a round, not before each part: a trim hands the freed pages back, and
// the part after it would pay their faults again.
struct PartsSide {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = true;

  template <class F>
  void step(F f) {
    reset_peak_rss(false);
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) ok = false;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak_mib = std::max(peak_mib, status_mib("VmHWM:"));
  }
};

struct Hub {
  testing::PostgresCluster cluster;
  Runtime rt{4};
  // After the runtime, so that the store's connections go before it does.
  std::shared_ptr<CloudConfig> config = std::make_shared<CloudConfig>();
  UploadCaller caller{UploadCaller::Account{"bench"}};

  bool ready(benchmark::State& state, std::shared_ptr<s3::ObjectStore> store) {
    if (!cluster.ok()) {
      state.SkipWithError(cluster.error().c_str());
      return false;
    }
    config->db = std::make_shared<ConnectionPool>(cluster.url(), 4);
    config->object_store = std::move(store);
    // Room for every body of the run, stored side by side.
    config->limits_override = {{"premium", {std::uint64_t(1) << 50, std::uint64_t(1) << 50, 0}}};
    if (!run(rt, cloud_db(*config))) {
      state.SkipWithError("cloud tables");
      return false;
    }
    return true;
  }

  // PARTS parts of 16 MiB each way, the two ways taking turns part by part (the first of each
  // pair swapped every part), so that a drift of the store's rate during a round falls on both.
  // The upload's begin and abort count on the hub's side, the removal of the plain parts on the
  // store's, as each is what that side needs beyond the part writes themselves.
  void parts_rounds(benchmark::State& state, int rounds) {
    auto& store = *config->object_store;
    const double bytes = static_cast<double>(PARTS * 16 * MIB);
    std::vector<double> o, d;
    double ours_peak = 0, store_peak = 0;
    for (int r = 0; r < rounds; ++r) {
      reset_peak_rss();
      PartsSide ours, direct;
      std::string id;
      ours.step([&] {
        auto plan = run(rt, begin_cloud_upload(config, caller, Plan::Premium, "bench/parts.bin", PARTS * 16 * MIB,
                                               std::nullopt));
        if (plan) id = *plan->as_object()->find("uploadId")->as_string();
        return plan.has_value();
      });
      for (std::uint32_t i = 0; i < PARTS && ours.ok && direct.ok; ++i) {
        auto hub_part = [&] { ours.step([&] { return run(rt, staged_part(*config, caller, id, i)).has_value(); }); };
        auto store_part = [&] { direct.step([&] { return run(rt, direct_part(store, i)).has_value(); }); };
        if ((i + r) % 2 == 0) {
          hub_part();
          store_part();
        } else {
          store_part();
          hub_part();
        }
      }
      ours.step([&] { return run(rt, abort_upload(*config, id, caller)).has_value(); });
      direct.step([&] { return run(rt, remove_direct_parts(store)).has_value(); });
      if (!ours.ok) state.SkipWithError("ours_parts failed");
      if (!direct.ok) state.SkipWithError("store_parts failed");
      o.push_back(bytes / 1e6 / ours.seconds);
      d.push_back(bytes / 1e6 / direct.seconds);
      ours_peak = std::max(ours_peak, ours.peak_mib);
      store_peak = std::max(store_peak, direct.peak_mib);
    }
    state.counters["ours_parts_MBps"] = median(o);
    state.counters["store_parts_MBps"] = median(d);
    state.counters["ours_share_parts"] = median(o) / median(d);
    state.counters["ours_parts_peak_rss_MiB"] = ours_peak;
    state.counters["store_parts_peak_rss_MiB"] = store_peak;
  }

  // One body of each size through the hub's path and straight through the store; the 16 MiB parts.
  void measure(benchmark::State& state) {
    auto& store = *config->object_store;
    // Rounds with the order of the pair swapped each time, medians kept: a store's rate drifts
    // over a run, and the step that always went first would carry the drift.
    const int rounds = bench_rounds();
    auto pair = [&](const std::string& tag, const std::function<double()>& ours, const std::function<double()>& direct) {
      std::vector<double> o, d;
      for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
          o.push_back(ours());
          d.push_back(direct());
        } else {
          d.push_back(direct());
          o.push_back(ours());
        }
      }
      state.counters["ours_" + tag + "_MBps"] = median(o);
      state.counters["store_" + tag + "_MBps"] = median(d);
      state.counters["ours_share_" + tag] = median(o) / median(d);
    };
    for (auto _ : state) {
      for (const std::uint64_t size : {256 * MIB, large_bytes()}) {
        const std::string tag = fmt::format("{}MiB", size >> 20);
        pair(
            tag,
            [&] {
              const double mbps = timed(state, "ours_" + tag, size, [&] {
                auto r = run(rt, stream_upload_body(config, caller, Plan::Premium, "bench/" + tag, size, generated(size)));
                return r.has_value();
              });
              (void)run(rt, store.remove(cloud_object_key("bench", "bench/" + tag)));
              return mbps;
            },
            [&] {
              const double mbps = timed(state, "store_" + tag, size, [&] {
                return run(rt, direct_write(store, "direct/" + tag, size)).has_value();
              });
              (void)run(rt, store.remove("direct/" + tag));
              return mbps;
            });
      }
      parts_rounds(state, rounds);
    }
  }
};

// A folder on /dev/shm (tmpfs), removed with what it holds.
struct ShmDir {
  std::string path;
  ShmDir() {
    std::string tmpl = "/dev/shm/quarn-upload-bench-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

void BM_UploadBodyIntoTmpfsFolder(benchmark::State& state) {
  ShmDir dir;
  if (dir.path.empty()) {
    state.SkipWithError("no folder on /dev/shm");
    return;
  }
  auto store = s3::open_local_store(dir.path);
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    return;
  }
  Hub hub;
  if (!hub.ready(state, std::move(*store))) return;
  hub.measure(state);
}
BENCHMARK(BM_UploadBodyIntoTmpfsFolder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_UploadBodyIntoS3rver(benchmark::State& state) {
  testing::S3rver server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto client = quarn::http::StreamClient::create();
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  s3::Profile p;
  p.endpoint = server.endpoint();
  p.allow_http = true;
  p.path_style = true;
  p.bucket = server.bucket();
  p.access_key = testing::S3rver::access_key;
  Hub hub;
  if (!hub.ready(state, s3::open_s3_store(p, std::move(*client), testing::S3rver::secret_key))) return;
  hub.measure(state);
}
BENCHMARK(BM_UploadBodyIntoS3rver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
