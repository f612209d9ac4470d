// A file up and back down through send_signed_request against s3rver, beside curl --aws-sigv4 doing
// the same PUT and GET to the same server in the same run, and the client alone against the
// in-process recording server (a sink for the upload, a source for the download). Figures: MB/s,
// CPU seconds per GiB and the peak resident size. QUARN_BENCH_S3_BYTES sets the size (1 GiB).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/server_cpu.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;

// Decimal bytes from the environment, or 2^30 when the variable is unset.
std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_S3_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(1) << 30);
}

// Stays in KiB, the Linux unit of ru_maxrss; the callers divide by 1024 to report MiB.
long peak_rss_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// Returns a callable that gives the next piece of the file at each call. The stream sits in a
// shared_ptr because a lambda holding an ifstream by value could not be copied; copies of this one
// share a single read position, so a source serves one upload.
http::BodySource file_source(const std::string& path) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  // The coroutine reaches `in` through the closure object, not through its own frame, so the
  // closure has to outlive each awaitable it hands out.
  return [in]() -> asio::awaitable<Result<std::string>> {
    std::string piece(256 * 1024, '\0');
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // Cuts the piece to what was really read. A 600 KiB file comes out as 256, 256 and 88 KiB, and
    // the call after that yields an empty string.
    piece.resize(static_cast<std::size_t>(in->gcount()));
    co_return piece;
  };
}

// The profile and client are held by reference across suspensions, so the caller must keep both
// alive until the coroutine ends, as the benchmarks do by blocking on the future. The strings are
// taken by value and live in the coroutine frame.
asio::awaitable<Result<std::uint64_t>> put_file(const s3::Profile& p, const http::StreamClient& c, std::string secret,
                                                std::string key, std::string path, std::uint64_t size) {
  s3::ObjectRequest r;
  r.method = "PUT";
  r.key = std::move(key);
  // With the payload marked as unsigned, the signature does not depend on a hash of the body,
  // which would otherwise mean reading the whole file before sending it.
  r.payload_hash = std::string(s3::UNSIGNED_PAYLOAD);
  r.source = file_source(path);
  // The source only hands out pieces and cannot tell its length, so it is given here and has to
  // equal the file's size.
  r.source_length = size;
  auto res = co_await s3::send_signed_request(p, c, std::move(secret), std::move(r));
  if (!res) co_return std::unexpected(res.error());
  // Reads the reply to its end, so the timed span includes the server's full answer. The value
  // returned is the HTTP status, not a byte count as in get_file.
  auto body = co_await res->read_all();
  if (!body) co_return std::unexpected(body.error());
  co_return std::uint64_t(res->status);
}

// The same lifetime rule as put_file: p and c must outlive the coroutine.
asio::awaitable<Result<std::uint64_t>> get_file(const s3::Profile& p, const http::StreamClient& c, std::string secret,
                                                std::string key, std::string path) {
  s3::ObjectRequest r;
  r.key = std::move(key);
  auto res = co_await s3::send_signed_request(p, c, std::move(secret), std::move(r));
  if (!res) co_return std::unexpected(res.error());
  std::ofstream out(path, std::ios::binary);
  std::uint64_t total = 0;
  // One string is reused for all chunks. A successful read that leaves it empty marks the end of
  // the body; an error leaves the function with the output file partly written.
  std::string piece;
  for (;;) {
    auto read = co_await res->read_chunk(piece);
    if (!read) co_return std::unexpected(read.error());
    if (piece.empty()) break;
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    total += piece.size();
  }
  co_return total;
}

// Speed uses 10^6 bytes and CPU time 2^30: 1 GiB in 2 s with 3 CPU seconds gives about 537 MB/s
// and 3 s per GiB.
void report(benchmark::State& state, const char* name, std::uint64_t bytes, double seconds, double cpu) {
  const double gib = static_cast<double>(bytes) / double(1 << 30);
  state.counters[std::string(name) + "_MBps"] = static_cast<double>(bytes) / 1e6 / seconds;
  state.counters[std::string(name) + "_cpu_s_per_GiB"] = cpu / gib;
}

// RUSAGE_SELF covers all threads of the process, so work done on the runtime's workers is counted
// although this thread only waits.
template <class F>
void timed(benchmark::State& state, const char* name, std::uint64_t bytes, int who, F f) {
  const double cpu0 = quarn::bench::rusage_cpu_seconds(who);
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  report(state, name, bytes, s, quarn::bench::rusage_cpu_seconds(who) - cpu0);
}

void BM_S3PutGetAgainstS3rver(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  testing::S3rver server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  testing::TempDir dir("quarn-s3-bench");
  const std::string file = dir.path() + "/source.bin";
  // Made outside the loop, so no row pays for it. dd writes whole MiB blocks, 1024 for 1 GiB, and
  // put_file announces `size` bytes, so the size has to be a multiple of 1 MiB.
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)},
                       {}, std::chrono::minutes(5));
  Runtime rt(2);
  auto client = http::StreamClient::create();
  // Declared outside the loop because both coroutines keep a reference to it while they run.
  s3::Profile p;
  p.endpoint = server.endpoint();
  p.allow_http = true;
  p.path_style = true;
  p.bucket = server.bucket();
  p.access_key = testing::S3rver::access_key;
  const std::string object = fmt::format("{}/{}/", server.endpoint(), server.bucket());
  for (auto _ : state) {
    timed(state, "ours_put", size, RUSAGE_SELF, [&] {
      asio::co_spawn(rt.executor(), put_file(p, *client, testing::S3rver::secret_key, "ours.bin", file, size),
                     asio::use_future)
          .get();
    });
    // Fetches the object that ours_put has just stored, so the two steps cannot be swapped.
    timed(state, "ours_get", size, RUSAGE_SELF, [&] {
      asio::co_spawn(rt.executor(), get_file(p, *client, testing::S3rver::secret_key, "ours.bin", dir.path() + "/ours.out"),
                     asio::use_future)
          .get();
    });
    // Taken after both transfers, so it shows the higher peak of the two and of the setup before
    // them.
    state.counters["ours_peak_rss_MiB"] = static_cast<double>(peak_rss_kib(RUSAGE_SELF)) / 1024;
    // curl_get overwrites element 3, the output path, by index, so anything inserted ahead of it
    // would break that step.
    const std::vector<std::string> curl{"curl", "-s", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                        "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    timed(state, "curl_put", size, RUSAGE_CHILDREN, [&] {
      auto argv = curl;
      argv.insert(argv.end(), {"-T", file, object + "curl.bin"});
      testing::run_command(argv, {}, std::chrono::minutes(10));
    });
    timed(state, "curl_get", size, RUSAGE_CHILDREN, [&] {
      auto argv = curl;
      argv[3] = dir.path() + "/curl.out";
      argv.push_back(object + "curl.bin");
      testing::run_command(argv, {}, std::chrono::minutes(10));
    });
    state.counters["curl_peak_rss_MiB"] = static_cast<double>(peak_rss_kib(RUSAGE_CHILDREN)) / 1024;
  }
}
BENCHMARK(BM_S3PutGetAgainstS3rver)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StreamClientAgainstSinkAndSource(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  // `size` is captured by value, so the handler does not depend on this function's locals. Only a
  // GET is given a generated body; other requests get the default reply.
  testing::RecordingServer server([size](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    if (r.method == "GET") reply.generated_bytes = size;
    return reply;
  });
  Runtime rt(2);
  auto client = http::StreamClient::create();
  s3::Profile p;
  p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
  p.allow_http = true;
  p.path_style = true;
  p.bucket = "bk";
  testing::TempDir dir("quarn-s3-bench");
  const std::string file = dir.path() + "/source.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)},
                       {}, std::chrono::minutes(5));
  for (auto _ : state) {
    // The recording server runs in this same process, so the CPU and memory figures here include
    // its share, unlike the rows against s3rver.
    timed(state, "client_put", size, RUSAGE_SELF, [&] {
      asio::co_spawn(rt.executor(), put_file(p, *client, "s", "k", file, size), asio::use_future).get();
    });
    timed(state, "client_get", size, RUSAGE_SELF, [&] {
      // Writing to /dev/null keeps the disk out of the download, while client_put still reads its
      // source from the file.
      asio::co_spawn(rt.executor(), get_file(p, *client, "s", "k", "/dev/null"), asio::use_future).get();
    });
    state.counters["client_peak_rss_MiB"] = static_cast<double>(peak_rss_kib(RUSAGE_SELF)) / 1024;
  }
}
// Runs after the s3rver benchmark when both are selected. The peak resident size never falls
// within a process, so run this one alone to see its own peak.
BENCHMARK(BM_StreamClientAgainstSinkAndSource)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
