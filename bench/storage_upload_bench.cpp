// Uploads through a storage connection against s3rver: storage_upload_file by the object store's
// put and multipart writer and by the S3 lanes over 127.0.0.1 plus 127.0.0.2, beside curl
// --aws-sigv4 doing one PUT of the same file in the same run (MB/s, CPU seconds per GiB), and beside
// curl sending each route's multipart sequence (5 MiB parts 8 at a time by the writer, 16 MiB parts
// 8 at a time split over the two lanes), the parts and the completion timed apart for both; and the
// speed probe at 256 MiB first, with the peak resident size it reached. QUARN_BENCH_S3_BYTES sets
// the upload size (1 GiB), QUARN_BENCH_PROBE_BYTES the probe's.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/server_cpu.hpp"
#include "bench/curl_multipart.hpp"
#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include "s3/object_store.hpp"
#include "s3/speed_probe.hpp"
#include "s3/upload_dispatch.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;

std::uint64_t env_bytes(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double peak_rss_mib(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

template <class F>
void timed(benchmark::State& state, const std::string& name, std::uint64_t bytes, int who, F f) {
  const double cpu0 = quarn::bench::rusage_cpu_seconds(who);
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) state.SkipWithError((name + " failed").c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters[name + "_MBps"] = static_cast<double>(bytes) / 1e6 / s;
  state.counters[name + "_cpu_s_per_GiB"] = (quarn::bench::rusage_cpu_seconds(who) - cpu0) / (static_cast<double>(bytes) / double(1 << 30));
}

void BM_StorageUploadAgainstS3rver(benchmark::State& state) {
  const std::uint64_t size = env_bytes("QUARN_BENCH_S3_BYTES", std::uint64_t(1) << 30);
  const std::uint64_t probe = env_bytes("QUARN_BENCH_PROBE_BYTES", std::uint64_t(256) << 20);
  testing::S3rver server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  testing::TempDir dir("quarn-storage-up-bench");
  testing::ScopedEnv config("QUARN_CONFIG_ROOT", dir.path().c_str());
  const std::string file = dir.path() + "/source.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  Runtime rt(4);
  s3::Profile p;
  p.id = "bench";
  p.provider_id = "minio";
  p.endpoint = server.endpoint();
  p.bucket = server.bucket();
  p.access_key = testing::S3rver::access_key;
  p.path_style = true;
  p.allow_http = true;
  auto client = asio::co_spawn(rt.executor(), s3::open_storage_client(p, testing::S3rver::secret_key), asio::use_future).get();
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  const std::string bucket = fmt::format("{}/{}/", server.endpoint(), server.bucket());
  const auto store_parts = bench::cut_parts(file, s3::MULTIPART_PART_BYTES, dir.path() + "/store_parts");
  const auto lane_parts = bench::cut_parts(file, s3::part_size_for(size), dir.path() + "/lane_parts");
  // The completion from the moment the server began writing the joined object; the parts are the rest.
  auto split = [&](const std::string& name, const std::string& key, auto upload) {
    auto run = [&](auto& f) { timed(state, name, size, RUSAGE_SELF, f); };
    bench::timed_with_completion(state, server, name, key, size, run, upload);
  };
  auto twin = [&](const std::string& name, const std::vector<std::string>& parts, std::size_t in_flight,
                  const std::vector<std::string>& interfaces) {
    const auto t = bench::curl_multipart(bucket + name + ".bin", parts, in_flight, interfaces);
    if (!t.ok) state.SkipWithError((name + " failed").c_str());
    state.counters[name + "_MBps"] = static_cast<double>(size) / 1e6 / t.total_s();
    state.counters[name + "_parts_MBps"] = static_cast<double>(size) / 1e6 / t.parts_s;
    state.counters[name + "_completion_s"] = t.completion_s;
    state.counters[name + "_cpu_s_per_GiB"] = t.cpu_s / (static_cast<double>(size) / double(1 << 30));
  };
  for (auto _ : state) {
    // First, so the peak it reaches is its own.
    auto probed = asio::co_spawn(rt.executor(), s3::storage_speed_probe(*client, probe), asio::use_future).get();
    if (!probed) state.SkipWithError(probed.error().message.c_str());
    else state.counters["probe_recommended"] = probed->recommended;
    state.counters["probe_peak_rss_MiB"] = peak_rss_mib(RUSAGE_SELF);
    split("ours_store_route", "store.bin", [&] {
      return asio::co_spawn(rt.executor(), s3::storage_upload_file(*client, file, "store.bin", {}), asio::use_future)
          .get()
          .has_value();
    });
    twin("curl_mp_store_route", store_parts, s3::STORE_PARTS_IN_FLIGHT, {});
    s3::StorageClient lanes = *client;
    lanes.local_addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
    split("ours_two_lanes", "lanes.bin", [&] {
      return asio::co_spawn(rt.executor(), s3::storage_upload_file(lanes, file, "lanes.bin", {}), asio::use_future)
          .get()
          .has_value();
    });
    twin("curl_mp_two_lanes", lane_parts, lanes.parallelism, {"127.0.0.1", "127.0.0.2"});
    state.counters["ours_peak_rss_MiB"] = peak_rss_mib(RUSAGE_SELF);
    const std::string object = fmt::format("{}/{}/curl.bin", server.endpoint(), server.bucket());
    timed(state, "curl_put", size, RUSAGE_CHILDREN, [&] {
      testing::run_command({"curl", "-s", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                            "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", file, object},
                           {}, std::chrono::minutes(10));
      return true;
    });
  }
}
BENCHMARK(BM_StorageUploadAgainstS3rver)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
