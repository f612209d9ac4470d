// The daemon's measurements through its API beside the command line's, in one run on one machine:
// the hardware benchmark (POST /api/bench/start, then the status polled every 400 ms) beside
// `quarn benchmark hardware`, the server speed test (POST /api/st/start, polled the same way)
// beside `quarn speedtest` on both planes of the hub program, and the cloud speed test
// (POST /api/cloud/speedtest) beside `quarn cloud speedtest` against the hub program with
// PostgreSQL, a tmpfs folder store and its QUIC plane. Each figure is the median of 3 runs; the
// daemon's as a share of the command line's. Last, the CPU the two status routes cost when polled
// every 400 ms. The daemon serves in this process; the hub and the programs are children.
// QUARN_BENCH_MIB sets the benchmark's size (1024), QUARN_BENCH_ST_SECS the speed test's seconds
// per direction (5).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/server_cpu.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stored_sign_in.hpp"
#include "webd/http/router.hpp"
#include "webd/state/app_state.hpp"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
namespace testing = quarn::testing;

// Each case builds a Daemon, which serves the router on its own thread, and starts a measurement
// with HTTP calls through client(). The same measurement then runs as a child process under
// program_env(), so both sides share one configuration folder and home, and they take turns
// instead of competing for the machine. Replies are read with path_in and number_at, the program's
// output with event_line or printed_rates, and put stores the medians side by side. A hub has to
// be listening before the Daemon is built, because its port goes into the daemon's signal URL.
// Runs that fail end the case through SkipWithError.
constexpr const char* LOCAL_TOKEN = "bench-local-token";
// Given both to the app state and to each client, so the two must stay the same value.
const std::string CSRF(64, 'c');
constexpr int RUNS = 3;

// An unset or empty variable gives the fallback; strtoull turns text without leading digits into
// 0, not into the fallback.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Sorts its own copy: 30, 10, 20 gives 20. With an even count it takes the upper of the two middle
// values, and an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// The parsed value holds a number as a double or as an unsigned integer, so both are tried. A null
// pointer or another type gives 0, which lets callers pass path_in's result straight in; a missing
// figure then shows as 0.
double number_at(const json::Value* v) {
  if (!v) return 0;
  if (const double* d = v->as_double()) return *d;
  if (const std::uint64_t* u = v->as_uint()) return static_cast<double>(*u);
  return 0;
}

// Walks down one key at a time and returns null as soon as a step is not an object or lacks the
// key. The result points into `root`, which must outlive it.
const json::Value* path_in(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &root;
  for (auto key : keys) {
    if (!at->as_object()) return nullptr;
    at = at->as_object()->find(key);
    if (!at) return nullptr;
  }
  return at;
}

// The last line of the program's output that parses as an object with that "event". Standard
// error's meter shares the output and redraws with carriage returns, so a line may begin after one.
std::optional<json::Value> event_line(const std::string& output, std::string_view event) {
  std::optional<json::Value> found;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find_first_of("\r\n", start), output.size());
    // The search can run past this line, so a brace at or beyond `end` belongs to a later one.
    // Text before the brace is dropped, which lets an object follow other output on the same line.
    const std::size_t brace = output.find('{', start);
    if (brace == std::string::npos || brace >= end) {
      start = end + 1;
      continue;
    }
    // The event name is compared in serialised form, quotes included. Each match replaces the one
    // before, so the last wins, and a line that does not parse is passed over.
    auto parsed = json::parse(output.substr(brace, end - brace));
    if (parsed && parsed->as_object() && parsed->as_object()->find("event") &&
        json::to_string(*parsed->as_object()->find("event")) == "\"" + std::string(event) + "\"")
      found = std::move(*parsed);
    start = end + 1;
  }
  return found;
}

// The rates of the program's figure lines ("  1 stream       12.5 MB/s"), in bytes per second, in
// the order printed.
std::vector<double> printed_rates(const std::string& output) {
  std::vector<double> out;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.find("1 stream") == std::string::npos && line.find("(aggregate)") == std::string::npos &&
        line.find("1 connection") == std::string::npos)
      continue;
    // The figure is located backwards from "/s": the space before the slash starts the unit, the
    // one before that starts the number. "  1 stream       12.5 MB/s" gives "12.5" and "MB", so
    // 12500000.
    const std::size_t slash = line.find("/s");
    if (slash == std::string::npos) continue;
    const std::size_t unit = line.rfind(' ', slash);
    const std::size_t value = line.rfind(' ', unit - 1);
    const double n = std::strtod(line.substr(value + 1, unit - value - 1).c_str(), nullptr);
    const std::string u = line.substr(unit + 1, slash - unit - 1);
    // Units are decimal, and one not listed here counts as plain bytes.
    const double scale = u == "KB" ? 1e3 : u == "MB" ? 1e6 : u == "GB" ? 1e9 : u == "TB" ? 1e12 : 1.0;
    out.push_back(n * scale);
  }
  return out;
}

// The daemon's router served in this process, with its own configuration folder and home.
class Daemon {
 public:
  Daemon(std::string dir, std::string signal_url) : dir_(std::move(dir)) {
    fs::create_directories(dir_ + "/Downloads");
    // In place before make_app_state runs, and kept as a member so that it lasts as long as the
    // daemon serves.
    env_ = std::make_unique<EnvOverride>(EnvOverride::Values{{"QUARN_CONFIG_ROOT", dir_ + "/config"}, {"HOME", dir_}});
    app_ = webd::make_app_state({.csrf_token = CSRF,
                                 .signal_url = std::move(signal_url),
                                 .download_dir = dir_ + "/Downloads",
                                 .local_token = LOCAL_TOKEN});
    // Nothing leaves the machine: the public address is asked of a closed loopback port.
    app_.speedtest->seams.ip_echo_url = fmt::format("http://127.0.0.1:{}", testing::free_tcp_port());
    auto [fd, port] = testing::listen_on_loopback(64);
    // The port stays 0 and no thread starts; ok() then reports false, and the destructor skips the
    // join.
    if (fd < 0) return;
    port_ = port;
    // The socket is opened before the thread starts, so the port is known when the constructor
    // returns. The thread's UniqueFd takes over the descriptor.
    server_ = std::thread([this, fd = fd, router = webd::build_router(app_)] {
      (void)webd::serve(rt_, UniqueFd(fd), router);
    });
  }
  // Stopping the runtime is what lets serve return; joining first would wait on a server that is
  // still running. The join also has to precede the destruction of the state and runtime the
  // thread uses.
  ~Daemon() {
    rt_.stop();
    if (server_.joinable()) server_.join();
  }
  bool ok() const { return port_ != 0; }
  testing::DaemonClient client() const { return testing::DaemonClient("127.0.0.1", port_, LOCAL_TOKEN, CSRF); }
  const std::string& dir() const { return dir_; }
  // The child gets the same closed loopback port for the public address lookup as the daemon, so
  // neither side asks an outside service.
  std::map<std::string, std::string> program_env() const {
    return {{"QUARN_CONFIG_ROOT", dir_ + "/config"}, {"HOME", dir_},
            {"QUARN_IP_ECHO_URL", *app_.speedtest->seams.ip_echo_url}};
  }

  // Polls `route` every 400 ms until `done` says the status is final; that status.
  json::Value poll_until(const std::string& route, const std::function<bool(const json::Value&)>& done) const {
    // The wait has no limit of its own, so `done` must accept failed end states as well as good
    // ones. A reply that does not parse is simply asked for again.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      auto status = json::parse(client().get(route).body);
      if (status && done(*status)) return *status;
    }
  }

 private:
  std::string dir_;
  // Declared before app_ and rt_, so it is destroyed after them.
  std::unique_ptr<EnvOverride> env_;
  webd::AppState app_;
  Runtime rt_{4};
  std::uint16_t port_ = 0;
  std::thread server_;
};

// The share is a fraction: 900 through the API against 1000 from the program gives 0.9. A program
// figure of 0 gives a share of 0 instead of a division by zero.
void put(benchmark::State& state, const std::string& name, double api, double cli) {
  state.counters[name + "_api"] = api;
  state.counters[name + "_cli"] = cli;
  state.counters[name + "_api_share_of_cli"] = cli > 0 ? api / cli : 0;
}

void BM_HardwareBenchmarkThroughTheApiBesideTheProgram(benchmark::State& state) {
  testing::TempDir dir("quarn-measure-hw");
  // This case starts no hub; the signal URL only fills the parameter.
  Daemon daemon(dir.path(), "ws://127.0.0.1:1/ws");
  if (!daemon.ok()) return state.SkipWithError("the daemon did not serve");
  const std::uint64_t mib = env_number("QUARN_BENCH_MIB", 1024);
  const std::string folder = daemon.dir() + "/Downloads";
  for (auto _ : state) {
    // Both maps use the same figure names as keys, because the loop at the end looks up each API
    // name in `cli`.
    std::map<std::string, std::vector<double>> api, cli;
    for (int i = 0; i < RUNS; ++i) {
      if (daemon.client().post("/api/bench/start", "{}").status != 200) return state.SkipWithError("no start");
      const json::Value done = daemon.poll_until("/api/bench/status", [](const json::Value& s) {
        return !*s.as_object()->find("running")->as_bool();
      });
      // A run that has stopped without a report counts as failed.
      const json::Value* report = path_in(done, {"report"});
      if (!report || report->is_null()) return state.SkipWithError(("the run failed: " + json::to_string(done)).c_str());
      api["write_MBps"].push_back(number_at(path_in(*report, {"disk", "writeBps"})) / 1e6);
      api["read_MBps"].push_back(number_at(path_in(*report, {"disk", "readBps"})) / 1e6);
      api["hash_MBps"].push_back(number_at(path_in(*report, {"hashBps"})) / 1e6);
      api["aes_MBps"].push_back(number_at(path_in(*report, {"cryptoBps"})) / 1e6);
      api["chacha_MBps"].push_back(number_at(path_in(*report, {"cryptoChachaBps"})) / 1e6);

      // Started only after the daemon's run has ended, so the two do not share the disk or
      // processor. The program's JSON spells its keys with underscores (write_bps) where the API
      // has writeBps.
      const auto ran = testing::run_command({quarn::testing::program_path("quarn"), "--json", "benchmark", "hardware", "--mb",
                                             std::to_string(mib), "--path", folder},
                                            daemon.program_env(), std::chrono::minutes(30));
      const auto event = event_line(ran.output, "benchmark");
      if (!event) return state.SkipWithError(("quarn benchmark hardware: " + ran.output.substr(0, 500)).c_str());
      cli["write_MBps"].push_back(number_at(path_in(*event, {"disk", "write_bps"})) / 1e6);
      cli["read_MBps"].push_back(number_at(path_in(*event, {"disk", "read_bps"})) / 1e6);
      cli["hash_MBps"].push_back(number_at(path_in(*event, {"hash_bps"})) / 1e6);
      cli["aes_MBps"].push_back(number_at(path_in(*event, {"crypto_bps"})) / 1e6);
      cli["chacha_MBps"].push_back(number_at(path_in(*event, {"crypto_chacha_bps"})) / 1e6);
    }
    for (const auto& [name, values] : api) put(state, name, median(values), median(cli[name]));
  }
}
BENCHMARK(BM_HardwareBenchmarkThroughTheApiBesideTheProgram)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ServerSpeedTestThroughTheApiBesideTheProgram(benchmark::State& state) {
  // Port 0 lets the system choose free ports, so the real one is read from the banner below. The
  // large daily allowance keeps the repeated runs from using it up.
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                                        {"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                                                        {"QUARN_SPEEDTEST_DAILY_BYTES", "1000000000000000"}});
  // Waits until the TCP plane is listening too, so that the first test does not start ahead of it.
  hub.wait_for_err("speedtest TCP listener on");
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on"));
  if (!port) return state.SkipWithError("the hub did not start");
  const std::string server = fmt::format("http://127.0.0.1:{}", *port);
  testing::TempDir dir("quarn-measure-st");
  Daemon daemon(dir.path(), fmt::format("ws://127.0.0.1:{}/ws", *port));
  if (!daemon.ok()) return state.SkipWithError("the daemon did not serve");
  const std::uint64_t secs = env_number("QUARN_BENCH_ST_SECS", 5);
  for (auto _ : state) {
    for (const std::string transport : {"quic", "https"}) {
      std::vector<double> api_down, api_up, cli_down, cli_up;
      for (int i = 0; i < RUNS; ++i) {
        // The doubled braces are fmt's escapes for literal ones; the body asks for the same
        // server, transport, 8 streams and seconds as the command line below.
        const auto body = fmt::format(R"({{"server":"{}","transport":"{}","streams":8,"secs":{}}})", server, transport,
                                      secs);
        if (daemon.client().post("/api/st/start", body).status != 200) return state.SkipWithError("no start");
        // "failed" and "idle" also end the polling, since a run in either state will not reach
        // "done"; the check that follows sorts them out.
        const json::Value done = daemon.poll_until("/api/st/status", [](const json::Value& s) {
          const std::string stage = *s.as_object()->find("stage")->as_string();
          return stage == "done" || stage == "failed" || stage == "idle";
        });
        if (*done.as_object()->find("stage")->as_string() != "done")
          return state.SkipWithError(("the run failed: " + json::to_string(done)).c_str());
        // Bytes per second to megabits per second: 125000000 becomes 1000.
        api_down.push_back(number_at(path_in(done, {"downBps"})) * 8 / 1e6);
        api_up.push_back(number_at(path_in(done, {"upBps"})) * 8 / 1e6);

        const auto ran = testing::run_command({quarn::testing::program_path("quarn"), "--json", "speedtest", "--server", server, "--transport",
                                               transport, "--streams", "8", "--secs", std::to_string(secs)},
                                              daemon.program_env(), std::chrono::minutes(5));
        const auto event = event_line(ran.output, "speedtest");
        if (!event) return state.SkipWithError(("quarn speedtest: " + ran.output.substr(0, 500)).c_str());
        cli_down.push_back(number_at(path_in(*event, {"downBps"})) * 8 / 1e6);
        cli_up.push_back(number_at(path_in(*event, {"upBps"})) * 8 / 1e6);
      }
      put(state, transport + "_down_Mbps", median(api_down), median(cli_down));
      put(state, transport + "_up_Mbps", median(api_up), median(cli_up));
    }

    // What the page's polling costs while nothing runs: the status routes every 400 ms for 20 s.
    constexpr int POLLS = 50;
    // 50 rounds of 400 ms sleep make at least 20 s. The wall time is measured, not assumed,
    // because the requests add to it: 0.1 s of processor time over 20 s gives 0.5 percent.
    const double cpu0 = quarn::bench::rusage_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < POLLS; ++i) {
      (void)daemon.client().get("/api/st/status");
      (void)daemon.client().get("/api/bench/status");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The client's share is in the figure too, so the daemon's own is below it.
    state.counters["status_polling_core_percent_at_400ms"] = (quarn::bench::rusage_cpu_seconds() - cpu0) / wall * 100;
  }
}
BENCHMARK(BM_ServerSpeedTestThroughTheApiBesideTheProgram)->Iterations(1)->Unit(benchmark::kSecond);

// The hub program with a tmpfs folder store, its QUIC plane and one premium account.
struct CloudHub {
  testing::PostgresCluster pg;
  // The process id in the name keeps two benchmarks running at once out of each other's store.
  std::string store = "/dev/shm/quarn-measure-bench-" + std::to_string(::getpid());
  testing::RsaSigner key{2048};
  // The key is published under the id "k1", which the token's header in start() must name for the
  // signature to be matched to it.
  std::string jwks = R"({"keys":[)" + key.jwk("k1") + "]}";
  std::string token;
  // The handler reads `token` and `issuer` through `this` when a request arrives, so the struct
  // must stay where it was built. `issuer` is declared later because it needs the stub's address;
  // the hub that sends requests starts only in start(). Any path other than discovery and token,
  // including /certs, gets the key set.
  testing::HttpStub idp{[this](const testing::StubRequest& r) {
    if (r.path.ends_with("/.well-known/openid-configuration"))
      return testing::StubResponse{200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth",)"
                                                    R"("token_endpoint":"{0}/token","device_authorization_endpoint":"{0}/device"}})",
                                                    issuer)};
    if (r.path.ends_with("/token"))
      return testing::StubResponse{
          200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":86400,"refresh_token":"rt"}})", token)};
    return testing::StubResponse{200, jwks};
  }};
  std::string issuer = idp.base_url() + "/realms/q";
  std::unique_ptr<hub::testing::HubChild> child;
  std::uint16_t port = 0;

  // The hub goes first, so it is no longer using the store when the folder is removed. The
  // database and the identity stub are members and outlive this body.
  ~CloudHub() {
    child.reset();
    std::error_code ec;
    fs::remove_all(store, ec);
  }
  bool start() {
    if (!pg.ok() || !idp.ok()) return false;
    fs::create_directories(store);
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
    if (!bound) return false;
    port = *bound;
    // The claims have to agree with the hub's settings above: "iss" with QUARN_OIDC_ISSUER, "aud"
    // with QUARN_OIDC_AUDIENCE, and "plan" with the name used in QUARN_CLOUD_LIMITS. The expiry,
    // in seconds since 1970, falls in 2096.
    token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                      fmt::format(R"({{"iss":"{}","aud":"quarn-api","exp":4000000000,"sub":"bench","plan":"premium"}})",
                                  issuer));
    return true;
  }
};

void BM_CloudSpeedTestThroughTheApiBesideTheProgram(benchmark::State& state) {
  CloudHub hub;
  if (!hub.start()) return state.SkipWithError("the hub or a server it needs did not start");
  testing::TempDir dir("quarn-measure-cloud");
  const std::string signal = fmt::format("ws://127.0.0.1:{}/ws", hub.port);
  Daemon daemon(dir.path(), signal);
  if (!daemon.ok()) return state.SkipWithError("the daemon did not serve");
  // Called after the Daemon is built because it takes no folder: the daemon's override of the
  // configuration root is in force by then.
  if (!testing::store_sign_in(hub.token, hub.issuer, std::chrono::hours(24)))
    return state.SkipWithError("the sign-in could not be stored");
  // This setting is for the daemon, which runs in this process; the child program gets its own
  // through `env` below.
  EnvOverride quic({{"QUARN_CLOUD_QUIC", "1"}});
  auto env = daemon.program_env();
  env["QUARN_OIDC_ISSUER"] = hub.issuer;
  env["QUARN_OIDC_CLIENT_ID"] = "quarn-native";
  env["QUARN_CLOUD_QUIC"] = "1";
  for (auto _ : state) {
    std::map<std::string, std::vector<double>> api, cli;
    for (int i = 0; i < RUNS; ++i) {
      // Unlike the other two cases there is nothing to poll: the reply to this request already
      // carries the figures.
      auto reply = json::parse(daemon.client().post("/api/cloud/speedtest", "{}").body);
      if (!reply || !*reply->as_object()->find("ok")->as_bool())
        return state.SkipWithError(("the daemon's test failed: " + (reply ? json::to_string(*reply) : "?")).c_str());
      for (const char* figure : {"singleUp", "parallelUp", "singleDown", "parallelDown"})
        api[std::string(figure) + "_MBps"].push_back(number_at(path_in(*reply, {figure})) / 1e6);
      api["quicUp_MBps"].push_back(number_at(path_in(*reply, {"quicUp"})) / 1e6);

      // The program prints its figures as lines: single and parallel up, single and parallel down.
      const auto ran = testing::run_command({quarn::testing::program_path("quarn"), "cloud", "--signal", signal, "speedtest"}, env,
                                            std::chrono::minutes(10));
      const auto rates = printed_rates(ran.output);
      // Four rates are required; the fifth, for QUIC, may be absent.
      if (rates.size() < 4) return state.SkipWithError(("quarn cloud speedtest: " + ran.output.substr(0, 500)).c_str());
      // Must stay in the order the program prints its lines, since the rates are matched to names
      // by position alone.
      const char* names[] = {"singleUp_MBps", "parallelUp_MBps", "singleDown_MBps", "parallelDown_MBps", "quicUp_MBps"};
      for (std::size_t k = 0; k < rates.size() && k < 5; ++k) cli[names[k]].push_back(rates[k] / 1e6);
    }
    // If the program printed no QUIC rate, cli[name] creates an empty list here, and both its
    // median and the share come out as 0.
    for (const auto& [name, values] : api) put(state, name, median(values), median(cli[name]));
  }
}
BENCHMARK(BM_CloudSpeedTestThroughTheApiBesideTheProgram)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
