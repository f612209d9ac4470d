// `quarn cloud up` and `down` as the user runs them, each a process of its own, beside curl on the
// same hub routes and protocols, through the hub program on loopback with its storage on s3rver
// and then on a tmpfs folder. Rows, each beside its curl row:
//  - up_http1: the program's multipart upload straight to the hub, beside curl's init, parts (in
//    parallel, from part files cut beforehand) and completion on the same routes over HTTP/1.1;
//  - up_h2: the same over h2-adaptive through nghttpx, beside the same curl script with --http2;
//  - up_quic: `--quic` over the hub's QUIC plane, beside curl's PUT of /storage/file;
//  - down_http1 and down_h2: `down` of the uploaded file, beside curl's GET of /storage/file;
//  - zip: `down --zip` of a folder, beside curl's GET of /storage/zip;
//  - on s3rver, curl's signed PUT and GET straight to the bucket, as the floor under both.
// Downloads land in a tmpfs folder, each with no earlier output beside it.
// Figures: MB/s, client CPU seconds per GiB and peak resident size (user, system and maximum
// resident size of the process as time(1) reports them, so a fork of this process never counts),
// the hub's CPU per GiB during the row, and ours as a share of curl's rate. Each pair runs
// QUARN_BENCH_ROUNDS rounds (3) with its order swapped each round; the medians are kept. One more
// upload of QUARN_BENCH_SMALL_BYTES (256 MiB) gives the peak at a second size.
// QUARN_BENCH_CLOUD_BYTES sets the file (2 GiB), QUARN_BENCH_ZIP_BYTES the folder (1 GiB);
// QUARN_BENCH_ROWS and QUARN_BENCH_BACKENDS (comma-separated names) run only some of them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/measured_run.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

using namespace quarn;
using quarn::bench::add;
using quarn::bench::median;
using quarn::bench::run_measured;
using quarn::bench::Usage;
namespace fs = std::filesystem;

constexpr const char* CURL = "/usr/bin/curl";
constexpr const char* AUDIENCE = "quarn-api";
constexpr const char* USER = "bench";

std::uint64_t env_bytes(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double process_cpu_s(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The sign-in as far as the program and the hub use it: discovery, a device grant approved at
// once, and every token grant answered with the premium account's access token.
struct Provider {
  testing::RsaSigner key{2048};
  std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  std::string issuer;
  std::string token;
  testing::HttpStub stub{[this](const testing::StubRequest& r) { return answer(r); }};

  Provider() {
    issuer = stub.base_url() + "/realms/q";
    token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"{}","plan":"premium"}})", issuer,
                                  AUDIENCE, USER));
  }

  testing::StubResponse answer(const testing::StubRequest& r) const {
    const std::string base = "/realms/q";
    if (r.path == base + "/.well-known/openid-configuration")
      return {200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth","token_endpoint":"{0}/token",)"
                               R"("device_authorization_endpoint":"{0}/device"}})",
                               issuer)};
    if (r.path == base + "/protocol/openid-connect/certs") return {200, key_set};
    if (r.path == base + "/device")
      return {200, fmt::format(R"({{"device_code":"dc","user_code":"ABCD","verification_uri":"{}/a","interval":1}})", issuer)};
    if (r.path == base + "/token")
      return {200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":86400,"refresh_token":"rt"}})",
                               token)};
    return {404, "{}"};
  }
};

// How a row reaches the hub: the program's switches and environment, curl's options and the base
// of the storage routes.
struct Lane {
  std::string signal;
  std::vector<std::string> ours;
  std::vector<std::string> curl;
  std::string storage;
  std::map<std::string, std::string> env;
};

struct Plan {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
};

std::optional<Plan> read_plan(const std::string& text) {
  std::smatch id, size, count;
  if (!std::regex_search(text, id, std::regex(R"re("uploadId":"([^"]+)")re")) ||
      !std::regex_search(text, size, std::regex(R"re("partSize":(\d+))re")) ||
      !std::regex_search(text, count, std::regex(R"re("partCount":(\d+))re")))
    return std::nullopt;
  return Plan{id[1], std::stoull(size[1]), static_cast<std::uint32_t>(std::stoul(count[1]))};
}

// The parts of `file` for `part_size`, cut once per size and kept for every round.
std::vector<std::string> part_files(const std::string& file, std::uint64_t size, std::uint64_t part_size,
                                    const std::string& dir) {
  const std::string folder = fmt::format("{}/parts-{}", dir, part_size);
  std::vector<std::string> out;
  for (std::uint64_t at = 0, n = 0; at < size; at += part_size, ++n) out.push_back(fmt::format("{}/{:05}", folder, n));
  if (!fs::exists(folder)) {
    fs::create_directories(folder);
    (void)testing::run_command({"split", "-a", "5", "-d", "-b", std::to_string(part_size), file, folder + "/"}, {},
                               std::chrono::minutes(10));
  }
  return out;
}

// Init, every part in parallel from the cut files, then completion: three curl runs.
Usage curl_multipart(const Lane& lane, const std::string& file, std::uint64_t size, const std::string& remote,
                     const std::string& dir) {
  Usage total;
  total.ok = true;
  const std::string plan_path = dir + "/plan.json";
  auto init = lane.curl;
  init.insert(init.end(), {"-H", "Content-Type: application/json", "--data",
                           fmt::format(R"({{"path":"{}","size":{}}})", remote, size), "-o", plan_path,
                           lane.storage + "/upload/init"});
  add(total, run_measured(init, {}, dir));
  const auto plan = read_plan(testing::read_file_text(plan_path));
  if (!plan) {
    total.ok = false;
    total.error = "no plan: " + testing::read_file_text(plan_path);
    return total;
  }
  const auto parts = part_files(file, size, plan->part_size, dir);
  auto put = lane.curl;
  put.insert(put.end(), {"-Z", "--parallel-max", "8", "-o", "/dev/null"});
  for (std::uint32_t i = 0; i < plan->part_count; ++i)
    put.insert(put.end(), {"-T", parts[i], fmt::format("{}/upload/part?id={}&n={}", lane.storage, plan->upload_id, i)});
  add(total, run_measured(put, {}, dir));
  auto complete = lane.curl;
  complete.insert(complete.end(), {"-o", "/dev/null", "-H", "Content-Type: application/json", "--data",
                                   fmt::format(R"({{"uploadId":"{}"}})", plan->upload_id), lane.storage + "/upload/complete"});
  add(total, run_measured(complete, {}, dir));
  return total;
}

// Whether `name` is in the comma-separated list `variable` holds; every name when it is unset.
bool chosen(const char* variable, const std::string& name) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return true;
  return ("," + std::string(v) + ",").find("," + name + ",") != std::string::npos;
}

struct Row {
  std::string name;
  std::uint64_t bytes;
  std::function<Usage()> ours, curl;  // curl empty: a row of its own
};

void record(benchmark::State& state, const std::string& name, std::uint64_t bytes, const std::vector<Usage>& runs) {
  const double gib = static_cast<double>(bytes) / double(1u << 30);
  std::vector<double> rate, cpu, peak, hub;
  for (const auto& u : runs) {
    if (!u.ok) {
      state.SkipWithError((name + ": " + u.error).c_str());
      return;
    }
    rate.push_back(static_cast<double>(bytes) / 1e6 / u.wall_s);
    cpu.push_back(u.cpu_s / gib);
    peak.push_back(u.peak_mib);
    hub.push_back(u.hub_cpu_s / gib);
  }
  state.counters[name + "_MBps"] = median(rate);
  state.counters[name + "_cpu_s_per_GiB"] = median(cpu);
  state.counters[name + "_peak_MiB"] = median(peak);
  state.counters[name + "_hub_cpu_s_per_GiB"] = median(hub);
}

// One storage behind the hub program: the rows of the file, the folder and, on s3rver, the bucket.
void run_backend(benchmark::State& state, const std::string& backend, const testing::PostgresCluster& pg,
                 const testing::S3rver& s3, Provider& idp, const std::string& file, std::uint64_t size,
                 const std::string& small_file, std::uint64_t small, const std::string& folder, std::uint64_t folder_bytes,
                 const std::string& dir) {
  const int rounds = static_cast<int>(env_bytes("QUARN_BENCH_ROUNDS", 3));
  const std::string db = "bench_" + backend;
  (void)pg.psql("CREATE DATABASE " + db + " OWNER quarn");
  const std::string pg_url = pg.url().substr(0, pg.url().rfind('/') + 1) + db;
  const std::string tmpfs = "/dev/shm/quarn-cloud-cli-bench-" + std::to_string(::getpid());
  std::map<std::string, std::string> env = {{"QUARN_PG", pg_url},
                                            {"QUARN_REQUIRE_AUTH", "on"},
                                            {"QUARN_OIDC_ISSUER", idp.issuer},
                                            {"QUARN_OIDC_AUDIENCE", AUDIENCE},
                                            {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                            {"QUARN_CLOUD_LIMITS", R"({"premium":[0,0,0]})"}};
  if (backend == "s3rver") {
    env.insert({{"QUARN_CLOUD_S3_ENDPOINT", s3.endpoint()},
                {"QUARN_CLOUD_S3_KEY", testing::S3rver::access_key},
                {"QUARN_CLOUD_S3_SECRET", testing::S3rver::secret_key},
                {"QUARN_CLOUD_S3_BUCKET", s3.bucket()}});
  } else {
    fs::create_directories(tmpfs);
    env["QUARN_CLOUD_DIR"] = tmpfs;
  }
  struct RemoveTmpfs {
    std::string path;
    ~RemoveTmpfs() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_tmpfs{tmpfs};
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"}, env);
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  if (!port) {
    state.SkipWithError(("the hub did not start (" + backend + ")").c_str());
    return;
  }
  testing::Nghttpx front(*port);
  if (!front.ok()) {
    state.SkipWithError(front.error().c_str());
    return;
  }
  const std::string ca = dir + "/front-ca.pem";
  std::ofstream(ca) << front.ca_pem();

  testing::TempDir home("quarn-cloud-cli-bench-home");
  testing::KeyringSession keyring;
  if (!keyring.ok()) {
    state.SkipWithError(keyring.error().c_str());
    return;
  }
  const std::map<std::string, std::string> program_env = {{"QUARN_CONFIG_ROOT", home.path() + "/config"},
                                                          {"HOME", home.path()},
                                                          {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                          {"QUARN_OIDC_ISSUER", idp.issuer},
                                                          {"QUARN_OIDC_CLIENT_ID", "quarn-native"},
                                                          {"XDG_CONFIG_HOME", home.path() + "/.config"},
                                                          {"XDG_DATA_HOME", home.path() + "/.local/share"},
                                                          {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
                                                          {"COLUMNS", "80"}};
  const auto quarn = [&](const Lane& lane, std::vector<std::string> args) {
    std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "cloud", "--signal", lane.signal};
    argv.insert(argv.end(), lane.ours.begin(), lane.ours.end());
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = program_env;
    e.insert(lane.env.begin(), lane.env.end());
    return run_measured(argv, e, dir);
  };
  if (auto login = run_measured({quarn::testing::program_path("quarn"), "login", "--device"}, program_env, dir); !login.ok) {
    state.SkipWithError(login.error.c_str());
    return;
  }

  const std::string bearer = "Authorization: Bearer " + idp.token;
  const Lane http1{fmt::format("ws://127.0.0.1:{}/ws", *port),
                   {"--http-mode", "http1"},
                   {CURL, "-sS", "-f", "--http1.1", "-H", bearer, "-H", "Expect:"},
                   fmt::format("http://127.0.0.1:{}/storage", *port),
                   {}};
  const Lane h2{fmt::format("wss://127.0.0.1:{}/ws", front.port()),
                {"--http-mode", "h2-adaptive"},
                {CURL, "-sS", "-f", "--http2", "--cacert", ca, "-H", bearer, "-H", "Expect:"},
                front.base_url() + "/storage",
                {{"SSL_CERT_FILE", ca}}};
  Lane quic = http1;
  quic.ours = {"--quic"};

  // Downloads land on tmpfs too, so that the disk's own write rate bounds neither client: the
  // program flushes a download before it takes the destination's name, curl never flushes.
  const std::string got = tmpfs + "-got";
  fs::create_directories(got);
  RemoveTmpfs remove_got{got};
  // The program stores the file under its own name below "bench", and the folder as "bench/folder".
  const std::string remote = "bench/" + fs::path(file).filename().string();
  const std::string zip_remote = "bench/" + fs::path(folder).filename().string();
  if (auto stored = quarn(http1, {"up", "--force", folder, "bench"}); !stored.ok) {
    state.SkipWithError(stored.error.c_str());
    return;
  }
  // Each download starts with no earlier output on the disk, ours or curl's. Left in place, curl
  // would truncate its own file (its pages freed just before it writes) while the program writes
  // beside the file it replaces until the rename, so the two would pay unlike prices for fresh
  // page-cache memory.
  const auto clear_got = [&] {
    for (const auto& entry : fs::directory_iterator(got)) fs::remove_all(entry.path());
  };
  const auto down = [&](const Lane& lane, std::vector<std::string> args) {
    clear_got();
    return quarn(lane, std::move(args));
  };
  const auto curl_get = [&](const Lane& lane, const std::string& route) {
    clear_got();
    auto argv = lane.curl;
    argv.insert(argv.end(), {"-o", got + "/curl.bin", route});
    return run_measured(argv, {}, dir);
  };

  std::vector<Row> rows = {
      {"up_http1", size, [&] { return quarn(http1, {"up", "--force", file, "bench"}); },
       [&] { return curl_multipart(http1, file, size, remote, dir); }},
      {"up_h2", size, [&] { return quarn(h2, {"up", "--force", file, "bench"}); },
       [&] { return curl_multipart(h2, file, size, remote, dir); }},
      {"up_quic", size, [&] { return quarn(quic, {"up", "--force", file, "bench"}); },
       [&] {
         auto argv = http1.curl;
         argv.insert(argv.end(), {"-o", "/dev/null", "-H", fmt::format("x-quarn-size: {}", size), "-T", file,
                                  http1.storage + "/file?path=" + remote});
         return run_measured(argv, {}, dir);
       }},
      {"down_http1", size, [&] { return down(http1, {"down", remote, "--to", got}); },
       [&] { return curl_get(http1, http1.storage + "/file?path=" + remote); }},
      {"down_h2", size, [&] { return down(h2, {"down", remote, "--to", got}); },
       [&] { return curl_get(h2, h2.storage + "/file?path=" + remote); }},
      {"zip", folder_bytes, [&] { return down(http1, {"down", zip_remote, "--zip", "--to", got}); },
       [&] { return curl_get(http1, http1.storage + "/zip?path=" + zip_remote); }},
  };
  if (backend == "s3rver") {
    const std::vector<std::string> signed_curl = {CURL, "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                                  fmt::format("{}:{}", testing::S3rver::access_key, testing::S3rver::secret_key),
                                                  "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    const std::string object = fmt::format("{}/{}/direct.bin", s3.endpoint(), s3.bucket());
    rows.push_back({"s3_direct_put", size, nullptr, [=, &dir] {
                      auto argv = signed_curl;
                      argv.insert(argv.end(), {"-o", "/dev/null", "-T", file, object});
                      return run_measured(argv, {}, dir);
                    }});
    rows.push_back({"s3_direct_get", size, nullptr, [=, &dir, &got] {
                      clear_got();
                      auto argv = signed_curl;
                      argv.insert(argv.end(), {"-o", got + "/direct.bin", object});
                      return run_measured(argv, {}, dir);
                    }});
  }

  const auto with_hub = [&](const std::function<Usage()>& f) {
    const double before = process_cpu_s(hub.pid());
    Usage u = f();
    u.hub_cpu_s = process_cpu_s(hub.pid()) - before;
    return u;
  };
  for (const Row& row : rows) {
    if (!chosen("QUARN_BENCH_ROWS", row.name)) continue;
    std::vector<Usage> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      if (!row.ours) {
        theirs.push_back(with_hub(row.curl));
        continue;
      }
      if (round % 2 == 0) {
        ours.push_back(with_hub(row.ours));
        theirs.push_back(with_hub(row.curl));
      } else {
        theirs.push_back(with_hub(row.curl));
        ours.push_back(with_hub(row.ours));
      }
    }
    const std::string name = backend + "_" + row.name;
    if (row.ours) {
      record(state, name + "_ours", row.bytes, ours);
      record(state, name + "_curl", row.bytes, theirs);
      const double curl_rate = state.counters[name + "_curl_MBps"];
      const double curl_cpu = state.counters[name + "_curl_cpu_s_per_GiB"];
      if (curl_rate > 0) state.counters[name + "_rate_share"] = state.counters[name + "_ours_MBps"] / curl_rate;
      if (curl_cpu > 0) state.counters[name + "_cpu_share"] = state.counters[name + "_ours_cpu_s_per_GiB"] / curl_cpu;
    } else {
      record(state, name, row.bytes, theirs);
    }
    clear_got();
  }

  // The peak at a second size: the same upload of a smaller file.
  if (!chosen("QUARN_BENCH_ROWS", "up_http1_small")) return;
  std::vector<Usage> smaller;
  for (int round = 0; round < rounds; ++round) smaller.push_back(with_hub([&] { return quarn(http1, {"up", "--force", small_file, "bench"}); }));
  record(state, backend + "_up_http1_small_ours", small, smaller);
}

void BM_CloudCliBesideCurl(benchmark::State& state) {
  const std::uint64_t size = env_bytes("QUARN_BENCH_CLOUD_BYTES", std::uint64_t(2) << 30);
  const std::uint64_t small = env_bytes("QUARN_BENCH_SMALL_BYTES", std::uint64_t(256) << 20);
  const std::uint64_t folder_bytes = env_bytes("QUARN_BENCH_ZIP_BYTES", std::uint64_t(1) << 30);
  testing::PostgresCluster pg;
  testing::S3rver s3{"bench"};
  Provider idp;
  if (!pg.ok() || !s3.ok() || !idp.stub.ok()) {
    state.SkipWithError(("a server did not start: " + pg.error() + s3.error()).c_str());
    return;
  }
  testing::TempDir dir("quarn-cloud-cli-bench");
  const std::string file = dir.path() + "/big.bin";
  const std::string small_file = dir.path() + "/small.bin";
  const std::string folder = dir.path() + "/folder";
  const auto random_file = [](const std::string& path, std::uint64_t bytes) {
    (void)testing::run_command({"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=" + std::to_string(bytes >> 20)}, {},
                               std::chrono::minutes(10));
  };
  random_file(file, size);
  random_file(small_file, small);
  // Sixteen files in two levels of folders.
  for (int i = 0; i < 16; ++i) {
    const std::string sub = fmt::format("{}/d{}/e{}", folder, i % 4, i % 2);
    fs::create_directories(sub);
    random_file(fmt::format("{}/f{}.bin", sub, i), folder_bytes / 16);
  }
  for (auto _ : state) {
    for (const std::string backend : {"s3rver", "tmpfs"}) {
      if (!chosen("QUARN_BENCH_BACKENDS", backend)) continue;
      run_backend(state, backend, pg, s3, idp, file, size, small_file, small, folder, folder_bytes, dir.path());
      if (state.error_occurred()) return;
    }
  }
}
BENCHMARK(BM_CloudCliBesideCurl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
