// Cloud transfers through the daemon's API (POST /api/cloud/upload with the scripted chooser, then
// /api/cloud/download of the file and of its folder as one zip, each followed by polling
// /api/cloud/progress until it ends) beside `quarn cloud up` / `down` / `down --zip` and curl on
// the hub's own routes, in one run, over the hub program with PostgreSQL, a tmpfs folder store and
// its QUIC plane. Lanes: http1 straight to the hub; h2 (h2-adaptive) through nghttpx when it
// starts; quic (QUIC forced, uploads only; downloads are HTTPS whatever the lane).
// Figures: MB/s of each, the daemon's as a share of the command line's, the daemon's peak resident
// growth (the daemon serves in this process, the hub and the programs are children) at two sizes,
// and the CPU the progress route costs with 20 transfers in the table when polled every 500 ms.
// QUARN_BENCH_CLOUD_BYTES sets the file (2 GiB), QUARN_BENCH_SMALL_BYTES the second size for the
// peak (256 MiB); QUARN_BENCH_LANES (comma-separated) runs only some lanes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/server_cpu.hpp"
#include "bench/peak_rss.hpp"
#include "cloud/speedtest.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stored_sign_in.hpp"
#include "webd/cloud/cloud_transfers.hpp"
#include "webd/http/router.hpp"
#include "webd/state/app_state.hpp"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
namespace testing = quarn::testing;

// This token and the CSRF value below go both into the daemon's state in Bed::start and into each
// client Bed::client makes, so the two ends have to change together.
constexpr const char* LOCAL_TOKEN = "bench-local-token";
const std::string CSRF(64, 'c');

// The value is read as plain decimal bytes. A suffix is not understood: "2G" reads as 2, and text
// without leading digits, the empty string included, reads as 0. Only an unset variable gives the
// fallback.
std::uint64_t env_bytes(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Commas are put around both the list and the name so that only a whole entry matches: "h2,quic"
// becomes ",h2,quic,", which holds ",h2," but not ",http1,". Blanks are not trimmed, so "h2, quic"
// does not choose quic. An unset or empty variable chooses every lane.
bool lane_chosen(const std::string& name) {
  const char* v = std::getenv("QUARN_BENCH_LANES");
  if (!v || !*v) return true;
  return ("," + std::string(v) + ",").find("," + name + ",") != std::string::npos;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The outcome of one measured transfer. peak_growth_mib is filled by Bed::daemon_transfer alone
// and stays 0 for programs, whose memory is not this process's. The error text is set when ok is
// false.
struct Run {
  bool ok = false;
  double secs = 0;
  double peak_growth_mib = 0;
  std::string error;
};

// A program run to its end: its wall time.
Run run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  const auto done = testing::run_command(argv, env, std::chrono::minutes(30));
  r.secs = seconds_since(t0);
  r.ok = done.exit_code == 0;
  if (!r.ok) r.error = argv.front() + ": " + done.output.substr(0, 1000);
  return r;
}

// The hub program with a tmpfs folder store, its QUIC plane and one premium account.
struct Hub {
  // The order of these members matters: jwks is built from key, and issuer from the address idp
  // got when it started. The stub's handler reads issuer and token through `this` at each request,
  // so it serves the token that start() fills in later.
  testing::PostgresCluster pg;
  // The process id in the name keeps two benches running at once out of each other's store.
  std::string store = "/dev/shm/quarn-webd-transfer-bench-" + std::to_string(::getpid());
  testing::RsaSigner key{2048};
  std::string jwks = R"({"keys":[)" + key.jwk("k1") + "]}";
  // The key set, and what a program's refresh asks of the provider: discovery and a token grant.
  testing::HttpStub idp{[this](const testing::StubRequest& r) {
    if (r.path.ends_with("/.well-known/openid-configuration"))
      return testing::StubResponse{200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth",)"
                                                    R"("token_endpoint":"{0}/token","device_authorization_endpoint":"{0}/device"}})",
                                                    issuer)};
    if (r.path.ends_with("/token"))
      return testing::StubResponse{
          200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":86400,"refresh_token":"rt"}})", token)};
    // Any other path gets the key set, which includes the /certs address handed to the hub below.
    return testing::StubResponse{200, jwks};
  }};
  std::string issuer = idp.base_url() + "/realms/q";
  std::unique_ptr<hub::testing::HubChild> child;
  std::uint16_t port = 0;
  std::string token;

  // The hub process has to end before its store is removed and before the members it talks to, the
  // database and the stub, are destroyed. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  ~Hub() {
    child.reset();
    std::error_code ec;
    fs::remove_all(store, ec);
  }

  bool start(benchmark::State& state) {
    if (!pg.ok() || !idp.ok()) {
      state.SkipWithError(("a server did not start: " + pg.error()).c_str());
      return false;
    }
    fs::create_directories(store);
    // Both addresses ask for port 0, so the system picks free ports. The HTTP port is then taken
    // from the line the hub prints to its error output, and waiting for that line also means no
    // request goes out before the hub is up.
    child = std::make_unique<hub::testing::HubChild>(
        std::vector<std::string>{"-addr", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"QUARN_PG", pg.url()},
                                           {"QUARN_CLOUD_DIR", store},
                                           {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                           {"QUARN_CLOUD_LIMITS", R"({"premium":[0,0,0]})"},
                                           {"QUARN_REQUIRE_AUTH", "on"},
                                           {"QUARN_OIDC_ISSUER", issuer},
                                           {"QUARN_OIDC_JWKS", idp.base_url() + "/certs"},
                                           {"QUARN_OIDC_AUDIENCE", "quarn-api"}});
    const auto bound = hub::testing::banner_port(child->wait_for_err("quarn-signal: auth"));
    if (!bound) {
      state.SkipWithError("the hub did not start");
      return false;
    }
    port = *bound;
    // The claims have to agree with the hub's settings above: the same issuer, the audience
    // quarn-api, and the key id k1 under which jwks publishes the public key. The expiry lies in
    // the year 2096, so no run outlasts the token.
    token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                      fmt::format(R"({{"iss":"{}","aud":"quarn-api","exp":4000000000,"sub":"bench","plan":"premium"}})",
                                  issuer));
    return true;
  }
};

struct Lane {
  std::string name;
  std::string storage;                       // the storage routes' base for curl
  // Holds only the options; run_lane puts the curl binary in front. A lane with uploads_only can
  // leave it empty, since run_lane returns before its first curl call.
  std::vector<std::string> curl;             // curl and its options for this lane
  std::vector<std::string> cli;              // the program's cloud switches
  std::map<std::string, std::string> env;    // for the daemon's clients and the program alike
  bool uploads_only = false;
};

// Runs the daemon on a thread of this process, signed in to the given hub, and drives it over
// loopback HTTP. The hub is held by reference and must outlive this object. start() has to succeed
// before any transfer is asked for; after a failed start the object can still be destroyed.
class Bed {
 public:
  Bed(Hub& hub, std::string dir) : hub_(hub), dir_(std::move(dir)) {}

  bool start(benchmark::State& state) {
    config_ = dir_ + "/config";
    // Kept as a member so that the override lasts as long as the daemon does, not just for the
    // sign-in stored below.
    env_ = std::make_unique<EnvOverride>(EnvOverride::Values{{"QUARN_CONFIG_ROOT", config_}});
    if (!testing::store_sign_in(hub_.token, hub_.issuer, std::chrono::hours(24))) {
      state.SkipWithError("the sign-in could not be stored");
      return false;
    }
    chooser_ = dir_ + "/chooser";
    // The script prints whatever the choice file holds when it runs, so one chooser serves every
    // upload and choose() merely rewrites that file. The temporary stream closes at the end of the
    // statement, so the script is complete before it is made executable.
    std::ofstream(chooser_) << "#!/bin/sh\ncat '" << dir_ << "/choice'\n";
    fs::permissions(chooser_, fs::perms::owner_all);
    ::setenv("QUARN_WEBD_PICKER", chooser_.c_str(), 1);
    fs::create_directories(dir_ + "/daemon-dl");
    fs::create_directories(dir_ + "/cli-dl");
    app_ = webd::make_app_state({.csrf_token = CSRF,
                                 .signal_url = fmt::format("ws://127.0.0.1:{}/ws", hub_.port),
                                 .download_dir = dir_ + "/daemon-dl",
                                 .local_token = LOCAL_TOKEN});
    // canonical() throws for a path that does not exist, so the folder must have been created
    // first. It also resolves symbolic links, so the granted entry is the real path.
    app_.granted_dirs->value.insert(fs::canonical(dir_ + "/daemon-dl"));
    auto [fd, port] = testing::listen_on_loopback(64);
    if (fd < 0) {
      state.SkipWithError("no port for the daemon");
      return false;
    }
    port_ = port;
    // The thread owns its copy of the router, and the descriptor passes to a UniqueFd there.
    // serve() holds the thread until the destructor stops rt_.
    server_ = std::thread([this, fd = fd, router = webd::build_router(app_)] {
      (void)webd::serve(rt_, UniqueFd(fd), router);
    });
    return true;
  }

  ~Bed() {
    // Stopping the runtime comes first, because the join would otherwise wait on a server that is
    // still running. The joinable check covers a start() that returned before the thread was made.
    rt_.stop();
    if (server_.joinable()) server_.join();
    ::unsetenv("QUARN_WEBD_PICKER");
  }

  testing::DaemonClient client() const { return testing::DaemonClient("127.0.0.1", port_, LOCAL_TOKEN, CSRF); }

  // A daemon request that starts one transfer, then polls until it ends: its time and the
  // process's peak growth over it.
  Run daemon_transfer(const std::string& route, const std::string& body) {
    Run r;
    // The high-water mark is reset first, so that the VmHWM read at the end belongs to this
    // transfer. Growth is that peak less the resident size at the start: 100 MiB before and a peak
    // of 140 MiB give 40.
    bench::reset_peak_rss();
    const double before = bench::status_mib("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    auto started = json::parse(client().post(route, body).body);
    std::string id;
    if (started && started->is_object()) {
      // The reply may name its transfers as a list under "ids", of which the first is followed, or
      // as a single "id", which wins if both are there. With neither, the whole reply becomes the
      // error text.
      if (const auto* ids = started->as_object()->find("ids"); ids && !ids->as_array()->empty())
        id = *(*ids->as_array())[0].as_string();
      if (const auto* one = started->as_object()->find("id")) id = *one->as_string();
    }
    if (id.empty()) {
      r.error = route + " started nothing: " + (started ? json::to_string(*started) : std::string("?"));
      return r;
    }
    for (;;) {
      // The end is seen only at a poll, so the measured time runs over by up to about 50 ms plus
      // one request. This weighs on small files and hardly on large ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto shown = json::parse(client().get("/api/cloud/progress").body);
      const json::Object* entry = nullptr;
      for (const auto& t : *shown->as_object()->find("transfers")->as_array())
        if (*t.as_object()->find("id")->as_string() == id) entry = t.as_object();
      // A transfer not in the table counts as still running. entry points into `shown`, so it is
      // good only within this round of the loop.
      if (!entry || *entry->find("active")->as_bool()) continue;
      r.secs = seconds_since(t0);
      r.peak_growth_mib = bench::status_mib("VmHWM:") - before;
      r.ok = entry->find("error")->is_null() && !*entry->find("cancelled")->as_bool();
      if (!r.ok) r.error = route + ": " + json::to_string(*entry);
      return r;
    }
  }

  // Must be called before each upload of a different file, as the daemon's request names only the
  // destination, not the source.
  void choose(const std::string& path) { std::ofstream(dir_ + "/choice") << path << "\n"; }

  // The program shares the daemon's configuration folder and so its stored sign-in. The lane's
  // values are written last and win over the common ones.
  std::map<std::string, std::string> program_env(const Lane& lane) const {
    std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", config_},
                                              {"HOME", dir_},
                                              {"QUARN_OIDC_ISSUER", hub_.issuer},
                                              {"QUARN_OIDC_CLIENT_ID", "quarn-native"}};
    for (const auto& [k, v] : lane.env) env[k] = v;
    return env;
  }

  std::string signal() const { return fmt::format("ws://127.0.0.1:{}/ws", hub_.port); }
  const std::string& dir() const { return dir_; }
  webd::AppState& app() { return app_; }

 private:
  Hub& hub_;
  std::string dir_;
  std::string config_;
  std::string chooser_;
  std::unique_ptr<EnvOverride> env_;
  webd::AppState app_;
  // Declared after app_ and env_, so it is destroyed before them.
  Runtime rt_{4};
  std::uint16_t port_ = 0;
  std::thread server_;
};

// MB here is a million bytes: 2 GiB in 2 s is 2147483648 / 1e6 / 2, about 1074 MB/s. A failed run
// marks the benchmark as skipped and leaves no rate.
void put_rate(benchmark::State& state, const std::string& name, std::uint64_t bytes, const Run& r) {
  if (!r.ok) {
    state.SkipWithError((name + ": " + r.error).c_str());
    return;
  }
  state.counters[name + "_MBps"] = static_cast<double>(bytes) / 1e6 / r.secs;
}

// One lane: the daemon, the program and curl each move the file up, then down, then its folder as
// a zip.
void run_lane(benchmark::State& state, Bed& bed, const Lane& lane, const std::string& file, std::uint64_t size,
              const std::string& curl_bin) {
  // The daemon lives in this process, so the lane's settings reach it through the process
  // environment; the program gets the same ones from program_env.
  EnvOverride daemon_env{};
  for (const auto& [k, v] : lane.env) daemon_env.set(k, v);
  // Each of the three uploads into its own folder, such as d-http1, c-http1 and r-http1, and later
  // downloads from it, so none reads or overwrites another's copy.
  const std::string ours = "d-" + lane.name, theirs = "c-" + lane.name, raw = "r-" + lane.name;
  const auto program = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "cloud", "--signal", bed.signal()};
    argv.insert(argv.end(), lane.cli.begin(), lane.cli.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, bed.program_env(lane));
  };
  const auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = lane.curl;
    argv.insert(argv.begin(), curl_bin);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {});
  };
  const std::string name = fs::path(file).filename().string();

  bed.choose(file);
  const Run d_up = bed.daemon_transfer("/api/cloud/upload", fmt::format(R"({{"path":"{}"}})", ours));
  const Run c_up = program({"up", file, theirs, "--force"});
  put_rate(state, lane.name + "_up_daemon", size, d_up);
  put_rate(state, lane.name + "_up_cli", size, c_up);
  // Both moved the same bytes, so the share of the rates is the inverse of the times: 2 s for the
  // program and 2.5 s for the daemon give 0.8.
  if (d_up.ok && c_up.ok) state.counters[lane.name + "_up_daemon_over_cli"] = c_up.secs / d_up.secs;
  state.counters[lane.name + "_up_daemon_peak_growth_MiB"] = d_up.peak_growth_mib;
  if (lane.uploads_only) return;
  // This upload also makes the folder that curl's download and zip below read.
  const Run r_up = curl({"-T", file, "-H", fmt::format("x-quarn-size: {}", size),
                         lane.storage + "/file?path=" + raw + "/" + name});
  put_rate(state, lane.name + "_up_curl", size, r_up);

  const std::string dl = bed.dir() + "/daemon-dl";
  const Run d_down = bed.daemon_transfer(
      "/api/cloud/download",
      fmt::format(R"({{"path":"{}/{}","name":"{}","destDir":"{}","mode":"replace"}})", ours, name, name, dl));
  const Run c_down = program({"down", theirs + "/" + name, "--to", bed.dir() + "/cli-dl"});
  const Run r_down = curl({"-o", bed.dir() + "/curl.bin", lane.storage + "/file?path=" + raw + "/" + name});
  put_rate(state, lane.name + "_down_daemon", size, d_down);
  put_rate(state, lane.name + "_down_cli", size, c_down);
  put_rate(state, lane.name + "_down_curl", size, r_down);
  if (d_down.ok && c_down.ok) state.counters[lane.name + "_down_daemon_over_cli"] = c_down.secs / d_down.secs;
  state.counters[lane.name + "_down_daemon_peak_growth_MiB"] = d_down.peak_growth_mib;
  // The copies are deleted before the zip step, so the disk need not hold them beside the
  // archives.
  fs::remove(dl + "/" + name);
  fs::remove(bed.dir() + "/cli-dl/" + name);
  fs::remove(bed.dir() + "/curl.bin");

  const Run d_zip = bed.daemon_transfer(
      "/api/cloud/download",
      fmt::format(R"({{"path":"{}","name":"{}","dir":true,"zip":true,"destDir":"{}","mode":"replace"}})", ours, ours, dl));
  const Run c_zip = program({"down", theirs, "--zip", "--to", bed.dir() + "/cli-dl"});
  const Run r_zip = curl({"-o", bed.dir() + "/curl.zip", lane.storage + "/zip?path=" + raw});
  // The rate counts the payload's size, not the archive's; the folder holds just that one file.
  put_rate(state, lane.name + "_zip_daemon", size, d_zip);
  put_rate(state, lane.name + "_zip_cli", size, c_zip);
  put_rate(state, lane.name + "_zip_curl", size, r_zip);
  if (d_zip.ok && c_zip.ok) state.counters[lane.name + "_zip_daemon_over_cli"] = c_zip.secs / d_zip.secs;
  state.counters[lane.name + "_zip_daemon_peak_growth_MiB"] = d_zip.peak_growth_mib;
  fs::remove(dl + "/" + ours + ".zip");
  fs::remove(bed.dir() + "/cli-dl/" + theirs + ".zip");
  fs::remove(bed.dir() + "/curl.zip");
}

void BM_CloudTransfersThroughTheDaemonBesideTheProgramAndCurl(benchmark::State& state) {
  const std::uint64_t size = env_bytes("QUARN_BENCH_CLOUD_BYTES", 2ull << 30);
  const std::uint64_t small = env_bytes("QUARN_BENCH_SMALL_BYTES", 256ull << 20);
  // Declared before the folder and the bed, so it is destroyed last: the daemon stops while its
  // hub still runs.
  Hub hub;
  if (!hub.start(state)) return;
  testing::TempDir dir("quarn-webd-transfer-bench");
  Bed bed(hub, dir.path());
  if (!bed.start(state)) return;
  Runtime fill(2);
  const std::string file = dir.path() + "/payload.bin", small_file = dir.path() + "/small.bin";
  // get() waits for each file to be written, so the payloads are complete before anything is
  // timed.
  for (const auto& [path, n] : {std::pair{file, size}, std::pair{small_file, small}})
    if (!boost::asio::co_spawn(fill.executor(), cloud::write_zero_file(path, n), boost::asio::use_future).get()) {
      state.SkipWithError("the payload could not be written");
      return;
    }
  const std::string auth = "Authorization: Bearer " + hub.token;
  const std::string direct = fmt::format("http://127.0.0.1:{}/storage", hub.port);

  std::vector<Lane> lanes;
  lanes.push_back({"http1", direct, {"-s", "-f", "-H", auth}, {}, {{"QUARN_CLOUD_HTTP", "http1"}}, false});
  std::optional<testing::Nghttpx> front;
  // The proxy is started only if its lane was chosen, and if it does not come up the lane is left
  // out without an error. It sits outside the block because it has to serve until the loop ends.
  if (lane_chosen("h2")) {
    front.emplace(hub.port);
    if (front->ok()) {
      const std::string ca = dir.path() + "/front-ca.pem";
      // One certificate file serves all three clients: curl by --cacert, the program by its
      // environment, and the daemon by this process's SSL_CERT_FILE.
      std::ofstream(ca) << front->ca_pem();
      ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
      lanes.push_back({"h2",
                       front->base_url() + "/storage",
                       {"-s", "-f", "--http2", "--cacert", ca, "-H", auth},
                       {"--http-mode", "h2"},
                       {{"QUARN_CLOUD_HTTP", "h2"}, {"QUARN_CLOUD_URL", front->base_url() + "/storage"}, {"SSL_CERT_FILE", ca}},
                       false});
    }
  }
  lanes.push_back({"quic", direct, {}, {"--quic"}, {{"QUARN_CLOUD_QUIC", "1"}, {"QUARN_CLOUD_QUIC_FORCE", "1"}}, true});

  for (auto _ : state) {
    for (const auto& lane : lanes)
      if (lane_chosen(lane.name)) run_lane(state, bed, lane, file, size, "/usr/bin/curl");

    // The peak at a second size: flat when the pieces, not the file, are what is held.
    bed.choose(small_file);
    // The growth is reported without a rate, to be read beside the lanes' figures for the large
    // file.
    const Run small_up = bed.daemon_transfer("/api/cloud/upload", R"({"path":"small"})");
    if (small_up.ok) state.counters["small_up_daemon_peak_growth_MiB"] = small_up.peak_growth_mib;

    // The progress route with 20 transfers in the table, as a page polling every 500 ms uses it.
    for (int i = 0; i < 20; ++i) webd::register_cloud_transfer(*bed.app().cloud_transfers, "Uploading x", true);
    // The polls run back to back, and the cost at the page's pace is worked out from their mean:
    // 0.08 s of CPU over 400 polls is 200 us each, and two of those per second are 0.04 percent of
    // a core.
    constexpr int POLLS = 400;
    const double cpu0 = quarn::bench::rusage_cpu_seconds();
    for (int i = 0; i < POLLS; ++i) (void)bed.client().get("/api/cloud/progress");
    const double per_poll = (quarn::bench::rusage_cpu_seconds() - cpu0) / POLLS;
    state.counters["progress_poll_cpu_us"] = per_poll * 1e6;
    state.counters["progress_polling_core_percent_at_2_per_s"] = per_poll * 2 * 100;
  }
  ::unsetenv("SSL_CERT_FILE");
}
// One iteration is enough for transfers this long, and a second would overwrite the counters,
// which are assigned and not summed.
BENCHMARK(BM_CloudTransfersThroughTheDaemonBesideTheProgramAndCurl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
