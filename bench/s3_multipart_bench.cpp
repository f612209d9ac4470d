// The S3 client's own transfers against s3rver: multipart_upload (parallelism 8) over one lane and
// over 127.0.0.1 plus 127.0.0.2, ranged_download of the object over both, and storage_download_file
// through the object store's 16 MiB ranges (parallelism 8), beside curl --aws-sigv4 doing one PUT
// and one GET of the same file in the same run, and beside curl sending the same multipart sequence
// (16 MiB parts, 8 in flight, over one lane and split over the two), the parts and the completion
// timed apart for both. Figures: MB/s, CPU seconds per GiB and the peak resident size.
// QUARN_BENCH_S3_BYTES sets the size (2 GiB).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/server_cpu.hpp"
#include "bench/curl_multipart.hpp"
#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;

// The variable is a plain decimal byte count, without a unit suffix: 1073741824 asks for 1 GiB.
std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_S3_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(2) << 30);
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, and for RUSAGE_CHILDREN
// it is the largest single waited-for child, not a sum.
double peak_rss_mib(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// Runs f once and files its figures under `name`. Speed is in decimal megabytes but CPU time is
// per binary GiB: 2 GiB in 4 s with 3 CPU seconds gives about 537 MB/s and 1.5 s per GiB. A false
// from f marks the run as failed, yet the counters are still set.
template <class F>
void timed(benchmark::State& state, const std::string& name, std::uint64_t bytes, int who, F f) {
  const double cpu0 = quarn::bench::rusage_cpu_seconds(who);
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) state.SkipWithError((name + " failed").c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters[name + "_MBps"] = static_cast<double>(bytes) / 1e6 / s;
  state.counters[name + "_cpu_s_per_GiB"] = (quarn::bench::rusage_cpu_seconds(who) - cpu0) / (static_cast<double>(bytes) / double(1 << 30));
}

void BM_MultipartAndRangesAgainstS3rver(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  testing::S3rver server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  testing::TempDir dir("quarn-s3-mp-bench");
  testing::ScopedEnv config("QUARN_CONFIG_ROOT", dir.path().c_str());
  const std::string file = dir.path() + "/source.bin";
  // Made once, before anything is timed. dd writes whole MiB blocks, 2048 of them for 2 GiB, so
  // `size` has to be a multiple of 1 MiB for the file to match it.
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  Runtime rt(4);
  // Each call builds a fresh transfer with its byte counters at zero, so no run inherits another's
  // counts. Lanes and counters are pushed together and share an index; an empty list leaves both
  // empty.
  auto transfer = [&](std::vector<std::string> lanes) {
    s3::LaneTransfer t;
    t.profile.id = "bench";
    t.profile.endpoint = server.endpoint();
    t.profile.bucket = server.bucket();
    t.profile.access_key = testing::S3rver::access_key;
    t.profile.path_style = true;
    t.profile.allow_http = true;
    t.secret_key = testing::S3rver::secret_key;
    for (const auto& a : lanes) {
      t.lanes.push_back(asio::ip::make_address(a));
      t.counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
    }
    // The same number of requests in flight as the 8 handed to curl_multipart in `twin`; change
    // both together or the rows stop being comparable.
    t.parallelism = 8;
    return t;
  };
  const std::string object = fmt::format("{}/{}/", server.endpoint(), server.bucket());
  // Cut ahead of the loop so that curl's rows do not pay for the splitting. The size comes from
  // the client's own part_size_for; with 16 MiB parts, 2 GiB makes 128 files.
  const auto parts = bench::cut_parts(file, s3::part_size_for(size), dir.path() + "/parts");
  // The completion from the moment the server began writing the joined object; the parts are the rest.
  auto split = [&](const std::string& name, const std::string& key, auto upload) {
    // Hands `timed` over as a callback with its state, name and size already bound, so the helper
    // only has to supply the function to measure.
    auto run = [&](auto& f) { timed(state, name, size, RUSAGE_SELF, f); };
    bench::timed_with_completion(state, server, name, key, size, run, upload);
  };
  // Uploads under its own key, the row's name plus .bin, and so leaves one.bin and two.bin alone
  // for the downloads further down.
  auto twin = [&](const std::string& name, const std::vector<std::string>& interfaces) {
    const auto t = bench::curl_multipart(object + name + ".bin", parts, 8, interfaces);
    if (!t.ok) state.SkipWithError((name + " failed").c_str());
    // The first rate covers the whole sequence, the second only the parts, so a slow join on the
    // server shows in one and not in the other.
    state.counters[name + "_MBps"] = static_cast<double>(size) / 1e6 / t.total_s();
    state.counters[name + "_parts_MBps"] = static_cast<double>(size) / 1e6 / t.parts_s;
    state.counters[name + "_completion_s"] = t.completion_s;
    state.counters[name + "_cpu_s_per_GiB"] = t.cpu_s / (static_cast<double>(size) / double(1 << 30));
  };
  // The order matters: the range download reads the two.bin and the store download the one.bin
  // that the uploads here leave behind, and curl_get reads what curl_put stored.
  for (auto _ : state) {
    split("ours_put_one_lane", "one.bin", [&] {
      // The future's get() blocks this thread until the coroutine has finished on the runtime's
      // workers, so the clock in `timed` covers the whole transfer and the captured references
      // stay valid.
      return asio::co_spawn(rt.executor(), s3::multipart_upload(transfer({}), file, "one.bin"), asio::use_future)
          .get()
          .has_value();
    });
    twin("curl_mp_one_lane", {});
    split("ours_put_two_lanes", "two.bin", [&] {
      return asio::co_spawn(rt.executor(), s3::multipart_upload(transfer({"127.0.0.1", "127.0.0.2"}), file, "two.bin"),
                            asio::use_future)
          .get()
          .has_value();
    });
    twin("curl_mp_two_lanes", {"127.0.0.1", "127.0.0.2"});
    timed(state, "ours_get_ranges_two_lanes", size, RUSAGE_SELF, [&] {
      return asio::co_spawn(rt.executor(),
                            s3::ranged_download(transfer({"127.0.0.1", "127.0.0.2"}), "two.bin", dir.path() + "/two.out"),
                            asio::use_future)
          .get()
          .has_value();
    });
    timed(state, "ours_get_store_ranges", size, RUSAGE_SELF, [&] {
      // Works on a copy of the profile, so the provider id set here does not reach the other
      // transfers.
      s3::Profile p = transfer({}).profile;
      p.provider_id = "minio";
      // Opening the client falls inside the timed span and counts towards this row.
      auto client = asio::co_spawn(rt.executor(), s3::open_storage_client(p, testing::S3rver::secret_key),
                                   asio::use_future)
                        .get();
      if (!client) return false;
      return asio::co_spawn(rt.executor(), s3::storage_download_file(*client, "one.bin", dir.path() + "/one.out", {}),
                            asio::use_future)
          .get()
          .has_value();
    });
    // Read before the plain curl runs, though the mark covers everything this process has done so
    // far, not just the last download.
    state.counters["ours_peak_rss_MiB"] = peak_rss_mib(RUSAGE_SELF);
    // Element 3 is the output path, which curl_get replaces by index, so new options belong after
    // it. The header makes curl sign without hashing the body first.
    const std::vector<std::string> curl{"curl", "-s", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                        "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    // A child's CPU time is added to RUSAGE_CHILDREN only once it has been waited for, so a server
    // that is still running is not counted in curl's figure.
    timed(state, "curl_put", size, RUSAGE_CHILDREN, [&] {
      auto argv = curl;
      argv.insert(argv.end(), {"-T", file, object + "curl.bin"});
      testing::run_command(argv, {}, std::chrono::minutes(10));
      return true;
    });
    timed(state, "curl_get", size, RUSAGE_CHILDREN, [&] {
      auto argv = curl;
      argv[3] = dir.path() + "/curl.out";
      argv.push_back(object + "curl.bin");
      testing::run_command(argv, {}, std::chrono::minutes(10));
      return true;
    });
    state.counters["curl_peak_rss_MiB"] = peak_rss_mib(RUSAGE_CHILDREN);
  }
}
// The counters are assigned, not summed, so a further iteration would simply overwrite them.
BENCHMARK(BM_MultipartAndRangesAgainstS3rver)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
