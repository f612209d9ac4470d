// The cloud client storing one large file in hosted storage, beside curl doing the same on the
// same lane in the same run. The hub program runs as a child (PostgreSQL for its records, a
// sign-in key set served here, QUIC on) with its store in a folder on tmpfs (argument 0) and then
// on an s3rver bucket (argument 1), so this process holds nothing but the client.
//
// Rows, each beside its curl row:
//  - http1: the multipart upload by dispatch_upload straight to the hub over HTTP/1.1, beside curl
//    driving the same init, the same parts (`--parallel`, same part size and count in flight) and
//    the same completion;
//  - h2: the same over HTTP/2 with adaptive windows through nghttpx, beside curl `--http2` there;
//  - quic: quic_upload over the hub's QUIC plane, beside curl's PUT of the file to /storage/file
//    over HTTP/1.1 (both stream into the hub's writer);
//  - put: dispatch_upload told to send in one request (`parallel` 1, fixed), which is one chunked
//    PUT to /storage/file, beside curl's PUT of the file there, over HTTP/1.1 straight to the hub
//    and over HTTP/2 through nghttpx;
//  - get: download_to_path of a file stored once beforehand, beside curl's GET of it, on the same
//    two lanes; both write into an emptied folder on tmpfs;
//  - alone: on s3rver a direct curl `--aws-sigv4` PUT to the bucket (what the store itself takes).
// Figures: MB/s, client CPU seconds per GiB (this process for ours, which runs nothing else; curl's
// own from wait4) and peak resident size (ours: the kernel's high-water mark, started anew before
// each run, and its growth; curl's: wait4's, through time(1)), ours as a share of curl's and our
// CPU over curl's. Each pair runs QUARN_BENCH_ROUNDS rounds (4: each row goes first as often)
// with its order swapped each time, after an untimed run of its last row; MB/s and CPU are the
// medians, peaks the largest. On tmpfs our rows run once more at 256 MiB for their peaks.
// QUARN_BENCH_CLOUD_BYTES sets the size (2 GiB, whole MiB), QUARN_BENCH_ROWS keeps the pairs
// whose first row starts with one of its comma-separated prefixes. The 1-minute load is kept
// beside.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/peak_rss.hpp"
#include "cloud/client.hpp"
#include "cloud/dispatch.hpp"
#include "cloud/download.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/upload.hpp"
#include "core/json.hpp"
#include "core/large_buffer.hpp"
#include "core/runtime.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

// Our rows run under the allocator settings of the programs, as a user's transfer does.
[[maybe_unused]] const bool tuned_as_the_programs = [] {
  quarn::tune_allocator();
  return true;
}();

namespace asio = boost::asio;
using namespace quarn;
namespace testing = quarn::testing;

constexpr const char* AUDIENCE = "quarn-api";
constexpr const char* CURL = "/usr/bin/curl";
constexpr const char* TIME = "/usr/bin/time";
constexpr const char* REMOTE = "bench/upload.bin";
constexpr const char* REMOTE_GET = "bench/download.bin";  // stored once, read by the get rows
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
// What the hub plans for a file of 128 MiB or more; the curl rows' part files are cut to it, and a
// plan of another size stops the bench.
constexpr std::uint64_t HUB_PART_SIZE = std::uint64_t(16) << 20;
constexpr std::uint64_t SMALL_BYTES = std::uint64_t(256) << 20;

std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(2) << 30);
}

int bench_rounds() {
  const char* v = std::getenv("QUARN_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 4;
}

double load_1min() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One run of a row: whether it went through, its wall time, the client's CPU and peak.
struct Usage {
  bool ok = false;
  double seconds = 0;
  double cpu_s = 0;
  double peak_rss_mib = 0;
  double rss_growth_mib = 0;  // ours only: the peak above the resident size before
  std::string error;
};

// curl as a child of its own, its CPU from wait4. A forked child's peak counts the pages it shared
// with this process before its exec, so curl runs under time(1), which forks it from a process of
// a few pages and writes the peak wait4 gives it. Everything is made before the fork: other threads
// of this process may hold the allocator's lock then. Standard error goes to `log`.
Usage run_curl(std::vector<std::string> args, const std::string& log) {
  const std::string peak_path = log + ".peak";
  args.insert(args.begin(), {TIME, "-f", "%M", "-o", peak_path, CURL});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* log_path = log.c_str();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Usage u;
  if (pid < 0) return u;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.peak_rss_mib = std::strtod(testing::read_file_text(peak_path).c_str(), nullptr) / 1024;
  if (!u.ok) u.error = fmt::format("curl exited {}: {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file_text(log));
  return u;
}

// Several curl runs as one row: CPU summed, the largest peak, the first failure.
void add(Usage& total, const Usage& step) {
  total.cpu_s += step.cpu_s;
  total.peak_rss_mib = std::max(total.peak_rss_mib, step.peak_rss_mib);
  if (!step.ok && total.error.empty()) total.error = step.error;
  total.ok = total.ok && step.ok;
}

template <class F>
Usage wall_timed(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  Usage u = f();
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return u;
}

// Our client in this process: CPU of the process, the peak from a fresh high-water mark. The
// heap is trimmed first so that what an earlier run freed is not counted again.
template <class F>
Usage ours(F f) {
  ::malloc_trim(0);
  bench::reset_peak_rss();
  const double before = bench::status_mib("VmRSS:");
  const double cpu0 = self_cpu_seconds();
  Usage u = wall_timed([&] {
    Usage r;
    auto outcome = f();
    r.ok = outcome.has_value();
    if (!outcome) r.error = outcome.error();
    return r;
  });
  u.cpu_s = self_cpu_seconds() - cpu0;
  u.peak_rss_mib = bench::status_mib("VmHWM:");
  u.rss_growth_mib = u.peak_rss_mib - before;
  return u;
}

// Where a lane reaches the hub, and how curl is told to go the same way.
struct Lane {
  cloud::CloudClient client;
  std::vector<std::string> curl;  // the version and trust options, the bearer header
};

asio::awaitable<Result<std::string>> given_token(std::string token) { co_return token; }

template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

using Outcome = std::expected<void, std::string>;

// dispatch_upload as the client makes it: multipart with parts in flight, or one PUT when told.
Outcome ours_dispatch(Runtime& rt, const Lane& lane, const std::string& file) {
  auto r = run(rt, cloud::dispatch_upload(nullptr, file, REMOTE, lane.client));
  if (!r) return std::unexpected(r.error().display());
  return {};
}

Outcome ours_quic(Runtime& rt, const Lane& lane, const std::string& file, std::uint64_t size) {
  auto source = cloud::file_upload_source(file);
  if (!source) return std::unexpected(source.error().message);
  auto r = run(rt, cloud::quic_upload(lane.client, std::move(*source), REMOTE, size));
  if (!r) return std::unexpected(r.error().display());
  if (*r != cloud::QuicUploadOutcome::Done) return std::unexpected(std::string("the QUIC plane was unavailable"));
  return {};
}

// A download checked for its size: a short file is a failed row whoever wrote it.
Outcome size_is(const std::string& path, std::uint64_t size) {
  std::error_code ec;
  const auto got = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(path + ": " + ec.message());
  if (got != size) return std::unexpected(fmt::format("{}: {} bytes, expected {}", path, got, size));
  return {};
}

Outcome ours_get(Runtime& rt, const Lane& lane, const std::string& dest, std::uint64_t size) {
  auto r = run(rt, cloud::download_to_path(nullptr, REMOTE_GET, dest, lane.client));
  if (!r) return std::unexpected(r.error().display());
  return size_is(dest, size);
}

Usage curl_get(const Lane& lane, const std::string& dest, std::uint64_t size, const std::string& dir) {
  auto get = lane.curl;
  get.insert(get.end(), {"-o", dest, lane.client.base_url + "/file?path=" + REMOTE_GET});
  Usage u = run_curl(get, dir + "/curl.log");
  if (u.ok)
    if (auto checked = size_is(dest, size); !checked) {
      u.ok = false;
      u.error = checked.error();
    }
  return u;
}

// The same init, parts and completion as the client's, by three curl runs; the parts from files
// cut beforehand to the hub's part size, N at a time.
Usage curl_multipart(const Lane& lane, const std::vector<std::string>& parts, std::uint64_t size, std::uint32_t n,
                     const std::string& dir) {
  const std::string base = lane.client.base_url;
  const std::string plan_path = dir + "/plan.json";
  const std::string log = dir + "/curl.log";
  Usage total;
  total.ok = true;
  auto init = lane.curl;
  init.insert(init.end(), {"-H", "Content-Type: application/json", "--data-binary",
                           fmt::format(R"({{"path":"{}","size":{}}})", REMOTE, size), "-o", plan_path, base + "/upload/init"});
  add(total, run_curl(init, log));
  if (!total.ok) return total;
  std::optional<cloud::UploadPlan> plan;
  if (auto value = json::parse(testing::read_file_text(plan_path)))
    if (auto decoded = cloud::decode_upload_plan(*value)) plan = std::move(*decoded);
  if (!plan || plan->part_size != HUB_PART_SIZE || plan->part_count != parts.size()) {
    total.ok = false;
    total.error = "unexpected plan: " + testing::read_file_text(plan_path);
    return total;
  }
  auto put = lane.curl;
  put.insert(put.end(), {"--parallel", "--parallel-max", std::to_string(n), "-H", "Content-Type: application/octet-stream"});
  for (std::size_t i = 0; i < parts.size(); ++i)
    put.insert(put.end(), {"-T", parts[i], fmt::format("{}/upload/part?id={}&n={}", base, plan->upload_id, i)});
  add(total, run_curl(put, log));
  if (!total.ok) return total;
  auto complete = lane.curl;
  complete.insert(complete.end(), {"-H", "Content-Type: application/json", "--data-binary",
                                   fmt::format(R"({{"uploadId":"{}"}})", plan->upload_id), base + "/upload/complete"});
  add(total, run_curl(complete, log));
  return total;
}

Usage curl_put(const Lane& lane, const std::string& file, const std::string& dir) {
  auto put = lane.curl;
  put.insert(put.end(), {"-T", file, lane.client.base_url + "/file?path=" + REMOTE});
  return run_curl(put, dir + "/curl.log");
}

struct Row {
  std::string name;
  std::function<Usage()> once;
  std::function<void()> prepare;  // untimed, before each run
};

struct Figures {
  std::vector<double> mbps, cpu_per_gib;
  double peak_rss_mib = 0, rss_growth_mib = 0;
  double median_mbps() const { return median(mbps); }
  double median_cpu() const { return median(cpu_per_gib); }
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  }
};

void BM_CloudClientUploadBesideCurl(benchmark::State& state) {
  const bool on_s3 = state.range(0) == 1;
  const std::string store = on_s3 ? "s3rver" : "tmpfs";
  const std::uint64_t size = bench_bytes() >> 20 << 20;
  const double load_before = load_1min();
  testing::PostgresCluster pg;
  std::optional<testing::S3rver> s3;
  if (on_s3) s3.emplace("bench");
  testing::RsaSigner key{2048};
  const std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  testing::HttpStub jwks([&](const testing::StubRequest&) { return testing::StubResponse{200, key_set}; });
  if (!pg.ok() || !jwks.ok() || (s3 && !s3->ok())) {
    state.SkipWithError(("a server did not start: " + pg.error() + (s3 ? s3->error() : "")).c_str());
    return;
  }
  const std::string issuer = jwks.base_url() + "/realms/q";
  const std::string tmpfs_dir = fmt::format("/dev/shm/quarn-client-upload-bench-{}", ::getpid());
  std::map<std::string, std::string> env = {
      {"QUARN_PG", pg.url()},
      {"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})"},
      {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
      {"QUARN_REQUIRE_AUTH", "on"},
      {"QUARN_OIDC_ISSUER", issuer},
      {"QUARN_OIDC_JWKS", jwks.base_url() + "/certs"},
      {"QUARN_OIDC_AUDIENCE", AUDIENCE}};
  if (s3) {
    env["QUARN_CLOUD_S3_ENDPOINT"] = s3->endpoint();
    env["QUARN_CLOUD_S3_KEY"] = testing::S3rver::access_key;
    env["QUARN_CLOUD_S3_SECRET"] = testing::S3rver::secret_key;
    env["QUARN_CLOUD_S3_BUCKET"] = s3->bucket();
  } else {
    env["QUARN_CLOUD_DIR"] = tmpfs_dir;
  }
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0", "-max-conns-per-ip", "0"}, env);
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  if (!port) {
    state.SkipWithError("the hub did not start");
    return;
  }
  testing::Nghttpx front(*port);
  if (!front.ok()) {
    state.SkipWithError(("nghttpx did not start: " + front.error()).c_str());
    return;
  }
  const std::string token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"bench","plan":"premium"}})",
                                                  issuer, AUDIENCE));
  testing::TempDir dir("quarn-client-upload-bench");
  testing::ScopedEnv config("QUARN_CONFIG_ROOT", dir.path() + "/config");
  const std::string ca = dir.path() + "/ca.pem";
  std::ofstream(ca) << front.ca_pem();

  // Before the lanes, so it outlives them: a lane's pooled connections are sockets of this
  // runtime, and a socket destroyed after its runtime corrupted the heap at the end of a run.
  // Every row runs on the task threads the quarn program gives a cloud upload (one unless
  // QUARN_WORKER_THREADS says otherwise), as a user's upload runs.
  Runtime rt(client_task_threads());
  const std::string bearer = "Authorization: Bearer " + token;
  auto make_lane = [&](cloud::CloudHttpMode mode, bool through_front) {
    Lane lane;
    lane.client.base_url = (through_front ? front.base_url() : fmt::format("http://127.0.0.1:{}", *port)) + "/storage";
    lane.client.http_mode = mode;
    if (through_front) lane.client.lane_options.extra_root_pems = {front.ca_pem()};
    lane.client.http = cloud::build_lane_client(mode, lane.client.lane_options);
    lane.client.token = [token]() { return given_token(token); };
    lane.client.parallel_fixed = true;
    // No "Expect: 100-continue" wait before each body: our client sends none either.
    lane.curl = {"-sS", "-f", mode == cloud::CloudHttpMode::Http1 ? "--http1.1" : "--http2", "-H", bearer, "-H", "Expect:"};
    if (through_front) lane.curl.insert(lane.curl.end(), {"--cacert", ca});
    return lane;
  };
  Lane http1 = make_lane(cloud::CloudHttpMode::Http1, false);
  Lane h2 = make_lane(cloud::CloudHttpMode::H2Adaptive, true);
  // dispatch_upload told to send the file in one request.
  auto one_request = [](Lane lane) {
    lane.client.parallel = 1;
    lane.client.parallel_fixed = true;
    return lane;
  };
  Lane http1_one = one_request(http1);
  Lane h2_one = one_request(h2);
  Lane quic = http1;
  quic.client.quic = true;
  quic.client.quic_force = true;
  quic.client.protocol = std::make_shared<cloud::ProtocolSlot>();
  const std::uint32_t fan_out = cloud::upload_fan_out(http1.client, std::nullopt, HUB_PART_SIZE);

  const std::string file = dir.path() + "/source.bin";
  const std::string small = dir.path() + "/small.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  testing::run_command({"dd", "if=" + file, "of=" + small, "bs=1M", "count=" + std::to_string(SMALL_BYTES >> 20)}, {},
                       std::chrono::minutes(5));
  const std::string parts_dir = dir.path() + "/parts";
  std::filesystem::create_directories(parts_dir);
  testing::run_command({"split", "-b", std::to_string(HUB_PART_SIZE), "-d", "-a", "5", file, parts_dir + "/p"}, {},
                       std::chrono::minutes(5));
  std::vector<std::string> parts;
  for (std::uint64_t i = 0; i * HUB_PART_SIZE < size; ++i) parts.push_back(fmt::format("{}/p{:05}", parts_dir, i));
  // What the get rows read, stored once; and where they write, emptied before each download so
  // that neither client replaces a file of the round before (curl truncates it, we write beside it).
  {
    auto put = http1.curl;
    put.insert(put.end(), {"-o", "/dev/null", "-T", file, http1.client.base_url + "/file?path=" + REMOTE_GET});
    if (Usage u = run_curl(put, dir.path() + "/curl.log"); !u.ok) {
      state.SkipWithError(("storing the file for the get rows: " + u.error).c_str());
      return;
    }
  }
  testing::TempDir got_dir("quarn-client-get-bench", "/dev/shm");
  const std::string got = got_dir.path() + "/got.bin";
  auto clear_got = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(got_dir.path(), ec))
      std::filesystem::remove_all(entry.path(), ec);
  };

  // Between runs the stored file goes, so tmpfs holds at most the one being uploaded.
  auto drop_stored = [&] {
    (void)run_curl({"-sS", "-o", "/dev/null", "-X", "DELETE", "-H", bearer,
                    fmt::format("http://127.0.0.1:{}/storage/file?path={}", *port, REMOTE)},
                   dir.path() + "/delete.log");
  };
  auto our_row = [&](std::function<Outcome()> f) { return [f] { return ours(f); }; };
  // Each of our runs starts with no pooled connection, as one upload command does: the hub closes
  // a connection after a minute without a request, and the client does not send a non-idempotent
  // request (the init) again after a pooled connection turned out closed.
  auto new_pool = [](Lane& lane) {
    return [&lane] { lane.client.http = cloud::build_lane_client(lane.client.http_mode, lane.client.lane_options); };
  };
  auto curl_row = [&](std::function<Usage()> f) { return [f] { return wall_timed(f); }; };
  const std::string object = s3 ? fmt::format("{}/{}/direct.bin", s3->endpoint(), s3->bucket()) : "";

  std::vector<std::vector<Row>> pairs = {
      {{"http1_ours", our_row([&] { return ours_dispatch(rt, http1, file); }), new_pool(http1)},
       {"http1_curl_multipart", curl_row([&] { return curl_multipart(http1, parts, size, fan_out, dir.path()); })}},
      {{"h2_ours", our_row([&] { return ours_dispatch(rt, h2, file); }), new_pool(h2)},
       {"h2_curl_multipart", curl_row([&] { return curl_multipart(h2, parts, size, fan_out, dir.path()); })}},
      {{"quic_ours", our_row([&] { return ours_quic(rt, quic, file, size); }), new_pool(quic)},
       {"http1_curl_put", curl_row([&] { return curl_put(http1, file, dir.path()); })}},
      {{"http1_put_ours", our_row([&] { return ours_dispatch(rt, http1_one, file); }), new_pool(http1_one)},
       {"http1_put_curl", curl_row([&] { return curl_put(http1, file, dir.path()); })}},
      {{"h2_put_ours", our_row([&] { return ours_dispatch(rt, h2_one, file); }), new_pool(h2_one)},
       {"h2_put_curl", curl_row([&] { return curl_put(h2, file, dir.path()); })}},
      {{"http1_get_ours", our_row([&] { return ours_get(rt, http1, got, size); }),
        [&] {
          clear_got();
          new_pool(http1)();
        }},
       {"http1_get_curl", curl_row([&] { return curl_get(http1, got, size, dir.path()); }), clear_got}},
      {{"h2_get_ours", our_row([&] { return ours_get(rt, h2, got, size); }),
        [&] {
          clear_got();
          new_pool(h2)();
        }},
       {"h2_get_curl", curl_row([&] { return curl_get(h2, got, size, dir.path()); }), clear_got}},
  };
  if (s3)
    pairs.push_back({{"direct_curl_sigv4", curl_row([&] {
                        return run_curl({"-sS", "-f", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                         "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", file, object},
                                        dir.path() + "/curl.log");
                      })}});

  // QUARN_BENCH_ROWS keeps only the pairs whose first row's name starts with one of its
  // comma-separated prefixes (for a profile).
  std::vector<std::string> only;
  if (const char* rows = std::getenv("QUARN_BENCH_ROWS"))
    for (std::string_view rest = rows; !rest.empty();) {
      const auto comma = rest.find(',');
      only.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  auto keep = [&only](const std::string& name) {
    return only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string& p) { return name.starts_with(p); });
  };
  std::erase_if(pairs, [&](const std::vector<Row>& pair) { return !keep(pair.front().name); });
  const double gib = static_cast<double>(size) / GIB;
  for (auto _ : state) {
    std::map<std::string, Figures> figures;
    auto record = [&](const Row& row, double bytes_gib, Figures& f) {
      if (row.prepare) row.prepare();
      Usage u = row.once();
      drop_stored();
      if (!u.ok) {
        state.SkipWithError(fmt::format("{} {}: {}", store, row.name, u.error).c_str());
        return false;
      }
      f.mbps.push_back(bytes_gib * GIB / 1e6 / u.seconds);
      f.cpu_per_gib.push_back(u.cpu_s / bytes_gib);
      f.peak_rss_mib = std::max(f.peak_rss_mib, u.peak_rss_mib);
      f.rss_growth_mib = std::max(f.rss_growth_mib, u.rss_growth_mib);
      return true;
    };
    for (int round = 0; round < bench_rounds(); ++round)
      for (auto& pair : pairs) {
        // Whichever row of a pair ran first after another pair (or after the files were made) was
        // the slower by up to a third, ours or curl's, and an upload of another kind or size before
        // it did not help: the pair's last row runs once untimed first, so both rows start alike.
        const Row& warm = pair.back();
        if (warm.prepare) warm.prepare();
        (void)warm.once();
        drop_stored();
        std::vector<Row*> order;
        for (auto& row : pair) order.push_back(&row);
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (Row* row : order)
          if (!record(*row, gib, figures[row->name])) return;
      }
    state.counters["h2_lane_answered_h2"] = last_protocol(h2.client).value_or("").find("HTTP/2") != std::string::npos;
    state.counters["quic_lane_label_quic"] = last_protocol(quic.client).value_or("") == cloud::QUIC_PROTOCOL_LABEL;
    // Our peaks again at 256 MiB: nothing is held whole, so they should match the large file's.
    if (!on_s3) {
      const double small_gib = static_cast<double>(SMALL_BYTES) / GIB;
      const std::vector<Row> small_rows = {
          {"http1_ours_256MiB", our_row([&] { return ours_dispatch(rt, http1, small); }), new_pool(http1)},
          {"h2_ours_256MiB", our_row([&] { return ours_dispatch(rt, h2, small); }), new_pool(h2)},
          {"quic_ours_256MiB", our_row([&] { return ours_quic(rt, quic, small, SMALL_BYTES); }), new_pool(quic)},
      };
      for (const Row& row : small_rows)
        if (keep(row.name) && !record(row, small_gib, figures[row.name])) return;
    }
    for (const auto& [name, f] : figures) {
      state.counters[name + "_MBps"] = f.median_mbps();
      state.counters[name + "_cpu_s_per_GiB"] = f.median_cpu();
      state.counters[name + "_peak_rss_MiB"] = f.peak_rss_mib;
      if (f.rss_growth_mib > 0) state.counters[name + "_rss_growth_MiB"] = f.rss_growth_mib;
    }
    auto versus = [&](const std::string& label, const std::string& a, const std::string& b) {
      if (!figures.contains(a) || !figures.contains(b)) return;
      const Figures& x = figures[a];
      const Figures& y = figures[b];
      state.counters[label + "_share_of_curl_pct"] = y.median_mbps() > 0 ? 100 * x.median_mbps() / y.median_mbps() : 0;
      state.counters[label + "_cpu_over_curl_pct"] = y.median_cpu() > 0 ? 100 * (x.median_cpu() / y.median_cpu() - 1) : 0;
    };
    versus("http1", "http1_ours", "http1_curl_multipart");
    versus("h2", "h2_ours", "h2_curl_multipart");
    versus("quic_vs_put", "quic_ours", "http1_curl_put");
    versus("http1_put", "http1_put_ours", "http1_put_curl");
    versus("h2_put", "h2_put_ours", "h2_put_curl");
    versus("http1_get", "http1_get_ours", "http1_get_curl");
    versus("h2_get", "h2_get_ours", "h2_get_curl");
  }
  state.counters["parts_in_flight"] = fan_out;
  state.counters["GiB"] = gib;
  state.counters["load_1min_before"] = load_before;
  state.counters["load_1min_after"] = load_1min();
  clear_got();
  rt.stop();
  std::filesystem::remove_all(tmpfs_dir);
}
BENCHMARK(BM_CloudClientUploadBesideCurl)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
