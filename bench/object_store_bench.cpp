// A file up and back down through the object store: the S3 backend against s3rver (the multipart
// writer up, the streamed get down, and one streamed put as well) beside curl --aws-sigv4 doing one
// PUT and one GET of the same file to the same server in the same run, and the local backend
// beside cp. Figures: MB/s, CPU seconds per GiB and the peak resident size of each step (ours from
// the kernel's high-water mark, started anew before each step; the commands' from /usr/bin/time).
// The S3 object also comes down through a storage connection's store route (16 MiB ranges, 8 at a
// time) beside curl's GET, alone and followed by a sync of its copy.
// Then a download through a storage connection's store route (16 MiB ranges, 8 at a time) from the
// Azure Blob emulator beside curl's GET of the same blob in a container open to reading, beside curl
// fetching the same ranges as many at a time (both curl rows also followed by a sync of what they
// wrote, as ours flushes its copy), and beside one stream of ours.
// QUARN_BENCH_STORE_BYTES sets the size (1 GiB); QUARN_BENCH_STORE_DIR the folder the source, the
// copies and curl's outputs go in (/tmp; /dev/shm takes the disk out of every row).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "bench/curl_multipart.hpp"
#include "bench/server_cpu.hpp"
#include "core/unique_fd.hpp"
#include "s3/local_store.hpp"
#include "s3/s3_store.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/azurite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;

constexpr std::size_t READ_PIECE = 1 << 20;
constexpr std::uint64_t RANGE_BYTES = 16 << 20;  // a storage connection's download range

std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_STORE_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(1) << 30);
}

std::string bench_folder() {
  const char* v = std::getenv("QUARN_BENCH_STORE_DIR");
  return v && *v ? v : "/tmp";
}

// Page faults and context switches so far: where a step's CPU time goes when it is not the bytes.
std::pair<double, double> faults_and_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_minflt + u.ru_majflt), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

// The kernel keeps the high-water mark of the resident set; writing 5 to clear_refs starts it anew.
// The heap is trimmed first so that what the last step freed is not counted again.
void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024;
  }
  return 0;
}

// The program run to its end under /usr/bin/time, which reports the program's own peak resident
// size: a child spawned from here would carry this process's high-water mark through its exec.
struct ChildRun {
  bool ok = false;
  double peak_rss_mib = 0;
};

ChildRun run_measured(const std::vector<std::string>& args, const std::string& scratch) {
  const std::string report = scratch + "/time.out";
  std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", report};
  argv.insert(argv.end(), args.begin(), args.end());
  const bool ok = testing::run_command(argv, {}, std::chrono::minutes(10)).exit_code == 0;
  return {ok, std::strtod(testing::read_file_text(report).c_str(), nullptr) / 1024};
}

// Each step starts with nothing left for the disk to write (a sync, untimed) and its own peak;
// gives the seconds the step took.
template <class F>
double timed(benchmark::State& state, const std::string& name, std::uint64_t bytes, F f) {
  ::sync();
  reset_peak_rss();
  state.counters[name + "_start_rss_MiB"] = status_mib("VmRSS:");
  const double cpu0 = quarn::bench::rusage_cpu_seconds();
  const auto [faults0, switches0] = faults_and_switches();
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) state.SkipWithError((name + " failed").c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto [faults1, switches1] = faults_and_switches();
  const double mib = static_cast<double>(bytes) / double(1 << 20);
  state.counters[name + "_faults_per_MiB"] = (faults1 - faults0) / mib;
  state.counters[name + "_switches_per_MiB"] = (switches1 - switches0) / mib;
  state.counters[name + "_MBps"] = static_cast<double>(bytes) / 1e6 / s;
  state.counters[name + "_cpu_s_per_GiB"] = (quarn::bench::rusage_cpu_seconds() - cpu0) / (static_cast<double>(bytes) / double(1 << 30));
  state.counters[name + "_peak_rss_MiB"] = status_mib("VmHWM:");
  return s;
}

// The commands one after the other; the peak is the largest of theirs.
void timed_commands(benchmark::State& state, const std::string& name, std::uint64_t bytes,
                    const std::vector<std::vector<std::string>>& commands, const std::string& scratch) {
  double peak = 0;
  ::sync();
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& argv : commands) {
    const ChildRun r = run_measured(argv, scratch);
    if (!r.ok) state.SkipWithError((name + " failed").c_str());
    peak = std::max(peak, r.peak_rss_mib);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters[name + "_MBps"] = static_cast<double>(bytes) / 1e6 / s;
  state.counters[name + "_peak_rss_MiB"] = peak;
}

// What the server spent on the bytes of one row, beside the row's own figures.
template <class F>
void with_server_cpu(benchmark::State& state, const std::string& name, pid_t server, std::uint64_t bytes, F f) {
  const double cpu0 = bench::process_cpu_seconds(server);
  f();
  state.counters[name + "_server_cpu_s_per_GiB"] =
      (bench::process_cpu_seconds(server) - cpu0) / (static_cast<double>(bytes) / double(1 << 30));
}

void make_source(const std::string& file, std::uint64_t size) {
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
}

// The file through a multipart writer, a read-sized piece at a time; gives the seconds that finish
// took once every full part was stored: the short last part and the completion, which the server
// answers only after joining the parts.
asio::awaitable<Result<double>> upload(s3::ObjectStore& store, std::string key, std::string path, std::size_t in_flight) {
  auto writer = co_await store.start_multipart(key, in_flight);
  if (!writer) co_return std::unexpected(writer.error());
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (;;) {
    std::string piece(READ_PIECE, '\0');
    const ssize_t n = ::read(in.get(), piece.data(), piece.size());
    if (n < 0) co_return fail(ErrorKind::Io, "read the source");
    if (n == 0) break;
    piece.resize(static_cast<std::size_t>(n));
    auto wrote = co_await (*writer)->write(std::move(piece));
    if (!wrote) co_return std::unexpected(wrote.error());
  }
  if (auto parts = co_await (*writer)->wait_in_flight(0); !parts) co_return std::unexpected(parts.error());
  const auto t0 = std::chrono::steady_clock::now();
  auto done = co_await (*writer)->finish();
  if (!done) co_return std::unexpected(done.error());
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The file as one streamed put, the request curl makes.
asio::awaitable<Result<void>> put_file(s3::ObjectStore& store, std::string key, std::string path, std::uint64_t size) {
  auto in = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  http::BodySource source = [in]() -> asio::awaitable<Result<std::string>> {
    std::string piece(READ_PIECE, '\0');
    const ssize_t n = ::read(in->get(), piece.data(), piece.size());
    if (n < 0) co_return fail(ErrorKind::Io, "read the source");
    piece.resize(static_cast<std::size_t>(n));
    co_return piece;
  };
  co_return co_await store.put_stream(std::move(key), std::move(source), size);
}

asio::awaitable<Result<std::uint64_t>> download(s3::ObjectStore& store, std::string key, std::string path) {
  auto body = co_await store.get(key, std::nullopt);
  if (!body) co_return std::unexpected(body.error());
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::uint64_t total = 0;
  for (;;) {
    auto piece = co_await (*body)->next();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    for (std::string_view rest = *piece; !rest.empty();) {
      const ssize_t n = ::write(out.get(), rest.data(), rest.size());
      if (n <= 0) co_return fail(ErrorKind::Io, "write the copy");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    total += piece->size();
  }
  co_return total;
}

template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// range(0): the parts in flight.
void BM_S3StoreBesideCurl(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  testing::S3rver server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  testing::TempDir dir("quarn-store-bench", bench_folder());
  const std::string file = dir.path() + "/source.bin";
  make_source(file, size);
  Runtime rt(2);
  auto client = http::StreamClient::create();
  s3::Profile p;
  p.endpoint = server.endpoint();
  p.allow_http = true;
  p.path_style = true;
  p.bucket = server.bucket();
  p.access_key = testing::S3rver::access_key;
  auto store = s3::open_s3_store(p, std::move(*client), testing::S3rver::secret_key);
  const std::string object = fmt::format("{}/{}/", server.endpoint(), server.bucket());
  const auto parts = bench::cut_parts(file, s3::MULTIPART_PART_BYTES, dir.path() + "/parts");
  for (auto _ : state) {
    double completion = 0;
    const double put_s = timed(state, "ours_put", size, [&] {
      auto up = run(rt, upload(*store, "ours.bin", file, in_flight));
      completion = up.value_or(0);
      return up.has_value();
    });
    // The parts alone, beside curl's one PUT: the completion is the server joining the parts.
    state.counters["ours_put_completion_s"] = completion;
    state.counters["ours_put_parts_MBps"] = static_cast<double>(size) / 1e6 / (put_s - completion);
    timed(state, "ours_get", size, [&] {
      auto got = run(rt, download(*store, "ours.bin", dir.path() + "/ours.out"));
      return got && *got == size;
    });
    // The same object through a storage connection's store route (16 MiB ranges, 8 at a time), which
    // flushes its copy before it takes the destination's name.
    timed(state, "ours_store_download", size, [&] {
      s3::Profile connection = p;
      connection.provider_id = "minio";
      auto client = run(rt, s3::open_storage_client(connection, testing::S3rver::secret_key));
      if (!client) return false;
      client->parallelism = 8;
      return run(rt, s3::storage_download_file(*client, "ours.bin", dir.path() + "/ours_store.out", nullptr)).has_value();
    });
    timed(state, "ours_single_put", size, [&] { return run(rt, put_file(*store, "single.bin", file, size)).has_value(); });
    const std::vector<std::string> curl{"curl", "-sf", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                        "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    auto put = curl;
    put.insert(put.end(), {"-T", file, object + "curl.bin"});
    timed_commands(state, "curl_put", size, {put}, dir.path());
    auto get = curl;
    get[3] = dir.path() + "/curl.out";
    get.push_back(object + "curl.bin");
    timed_commands(state, "curl_get", size, {get}, dir.path());
    timed_commands(state, "curl_get_synced", size, {get, {"sync", get[3]}}, dir.path());
    const auto twin = bench::curl_multipart(object + "curl_mp.bin", parts, in_flight);
    if (!twin.ok) state.SkipWithError("curl multipart failed");
    const double gib = static_cast<double>(size) / double(1 << 30);
    state.counters["curl_mp_MBps"] = static_cast<double>(size) / 1e6 / twin.total_s();
    state.counters["curl_mp_parts_MBps"] = static_cast<double>(size) / 1e6 / twin.parts_s;
    state.counters["curl_mp_completion_s"] = twin.completion_s;
    state.counters["curl_mp_cpu_s_per_GiB"] = twin.cpu_s / gib;
  }
  state.counters["parts_in_flight_MiB"] = static_cast<double>(in_flight * (s3::MULTIPART_PART_BYTES >> 20));
}
BENCHMARK(BM_S3StoreBesideCurl)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The local backend syncs an object before it appears; cp does not, so cp is shown alone and
// followed by a sync of its copy.
void BM_LocalStoreBesideCp(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  testing::TempDir dir("quarn-store-bench", bench_folder());
  const std::string file = dir.path() + "/source.bin";
  make_source(file, size);
  const std::string root = dir.path() + "/root";
  ::mkdir(root.c_str(), 0755);
  auto store = s3::open_local_store(root);
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    return;
  }
  Runtime rt(2);
  for (auto _ : state) {
    timed_commands(state, "cp", size, {{"cp", file, dir.path() + "/cp.out"}}, dir.path());
    const std::string synced = dir.path() + "/cp_sync.out";
    timed_commands(state, "cp_sync", size, {{"cp", file, synced}, {"sync", synced}}, dir.path());
    double finish = 0;
    timed(state, "ours_put", size, [&] {
      auto up = run(rt, upload(**store, "ours.bin", file, 4));
      finish = up.value_or(0);
      return up.has_value();
    });
    state.counters["ours_put_finish_s"] = finish;  // the sync and the rename into place
    timed(state, "ours_get", size, [&] {
      auto got = run(rt, download(**store, "ours.bin", dir.path() + "/ours.out"));
      return got && *got == size;
    });
  }
}
BENCHMARK(BM_LocalStoreBesideCp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The blob goes up by the block writer, untimed; range(0) is the connection's parallelism.
void BM_AzureDownloadBesideCurl(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  testing::Azurite server(false, "box", true);
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  testing::TempDir dir("quarn-store-bench", bench_folder());
  const std::string file = dir.path() + "/source.bin";
  make_source(file, size);
  Runtime rt(4);
  testing::ScopedEnv moved("QUARN_AZURE_EMULATOR_URL", server.origin().c_str());
  s3::Profile p;
  p.provider_id = "azure-blob";
  p.bucket = server.container();
  p.allow_http = true;
  auto client = run(rt, s3::open_storage_client(p, ""));
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  client->parallelism = static_cast<std::uint32_t>(state.range(0));
  auto& store = *std::get<std::shared_ptr<s3::ObjectStore>>(client->backend);
  if (!run(rt, upload(store, "blob.bin", file, 4))) {
    state.SkipWithError("upload failed");
    return;
  }
  const std::string url = fmt::format("{}/{}/{}/blob.bin", server.origin(), testing::Azurite::dev_account, server.container());
  const pid_t node = bench::find_process(server.data_dir());
  for (auto _ : state) {
    with_server_cpu(state, "ours_download", node, size, [&] {
      timed(state, "ours_download", size, [&] {
        return run(rt, s3::storage_download_file(*client, "blob.bin", dir.path() + "/ours.out", nullptr)).has_value();
      });
    });
    with_server_cpu(state, "curl_get", node, size, [&] {
      timed_commands(state, "curl_get", size, {{"curl", "-sf", "-o", dir.path() + "/curl.out", url}}, dir.path());
    });
    // The same ranges as ours, as many at once, each into a file of its own.
    std::vector<std::string> ranges{"curl", "-sf", "--parallel", "--parallel-immediate", "--parallel-max",
                                    std::to_string(state.range(0))};
    const std::string pieces = dir.path() + "/ranges";
    ::mkdir(pieces.c_str(), 0755);
    for (std::uint64_t first = 0, i = 0; first < size; first += RANGE_BYTES, ++i)
      ranges.insert(ranges.end(), {"-r", fmt::format("{}-{}", first, std::min(first + RANGE_BYTES, size) - 1), "-o",
                                   fmt::format("{}/{:05}", pieces, i), url});
    with_server_cpu(state, "curl_get_ranges", node, size,
                    [&] { timed_commands(state, "curl_get_ranges", size, {ranges}, dir.path()); });
    // Ours flushes the copy to the disk before it takes the destination's name; curl does not, so
    // its two rows again with a sync of what they wrote.
    timed_commands(state, "curl_get_synced", size,
                   {{"curl", "-sf", "-o", dir.path() + "/curl.out", url}, {"sync", dir.path() + "/curl.out"}}, dir.path());
    std::vector<std::string> sync_pieces{"sync"};
    for (std::size_t i = 0; i < (size + RANGE_BYTES - 1) / RANGE_BYTES; ++i)
      sync_pieces.push_back(fmt::format("{}/{:05}", pieces, i));
    timed_commands(state, "curl_get_ranges_synced", size, {ranges, sync_pieces}, dir.path());
    // One stream of ours, the request curl's GET makes.
    client->parallelism = 1;
    with_server_cpu(state, "ours_download_whole", node, size, [&] {
      timed(state, "ours_download_whole", size, [&] {
        return run(rt, s3::storage_download_file(*client, "blob.bin", dir.path() + "/ours_whole.out", nullptr))
            .has_value();
      });
    });
    client->parallelism = static_cast<std::uint32_t>(state.range(0));
  }
  state.counters["ranges_in_flight_MiB"] = static_cast<double>(state.range(0) * 16);
}
BENCHMARK(BM_AzureDownloadBesideCurl)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
