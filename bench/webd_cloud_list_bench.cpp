// One folder of many entries listed through the daemon's POST /api/cloud/list (its guard, frame,
// cloud client and reply writer) beside curl of the hub's own GET /storage/list on the same folder,
// in one run, over the hub program with PostgreSQL and a folder store (s3rver cannot continue a
// truncated one-level listing, which a folder of more than 1,000 entries needs). Figures: seconds
// of each, the daemon's added milliseconds per 1,000 entries, the reply sizes, and this process's
// peak resident growth during each call over the daemon's reply size; the hub is a process of its
// own, so that growth is the daemon's. QUARN_BENCH_CLOUD_OBJECTS sets the number of entries (10000).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/cloud_folder_hub.hpp"
#include "bench/peak_rss.hpp"
#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stored_sign_in.hpp"
#include "webd/http/router.hpp"
#include "webd/state/app_state.hpp"

namespace {

using namespace quarn;
namespace testing = quarn::testing;

constexpr const char* LOCAL_TOKEN = "bench-local-token";
const std::string CSRF(64, 'c');

std::size_t bench_objects() {
  const char* v = std::getenv("QUARN_BENCH_CLOUD_OBJECTS");
  return v ? std::strtoull(v, nullptr, 10) : 10000;
}

struct Call {
  bool ok = false;
  double secs = 0;
  double peak_growth_mib = 0;
  std::size_t bytes = 0;
};

Call timed_curl(const std::vector<std::string>& args) {
  Call out;
  quarn::bench::reset_peak_rss();
  const double before = quarn::bench::status_mib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  const auto run = testing::run_command(args, {}, std::chrono::minutes(10));
  out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.peak_growth_mib = quarn::bench::status_mib("VmHWM:") - before;
  out.ok = run.exit_code == 0 && run.output.find(R"("ok":false)") == std::string::npos;
  out.bytes = run.output.size();
  return out;
}

void BM_ListingThroughTheDaemonBesideTheHub(benchmark::State& state) {
  const std::size_t count = bench_objects();
  quarn::bench::FolderHub bed;
  if (!bed.start(state)) return;
  if (!bed.fill("big", count)) {
    state.SkipWithError("the folder could not be filled");
    return;
  }
  const std::string auth = "Authorization: Bearer " + bed.token;

  // The daemon signed in as the hub's account, in a configuration folder of its own.
  testing::TempDir config("quarn-bench-webd");
  EnvOverride env({{"QUARN_CONFIG_ROOT", config.path()}});
  if (!testing::store_sign_in(bed.token, bed.issuer)) {
    state.SkipWithError("the sign-in could not be stored");
    return;
  }
  Runtime webd_rt(4);
  auto app = webd::make_app_state({.csrf_token = CSRF,
                                   .signal_url = fmt::format("ws://127.0.0.1:{}/ws", bed.port),
                                   .local_token = LOCAL_TOKEN});
  auto [fd, webd_port] = testing::listen_on_loopback(64);
  if (fd < 0) {
    state.SkipWithError("no port for the daemon");
    return;
  }
  std::thread webd_thread([&webd_rt, fd = fd, router = webd::build_router(app)] {
    (void)webd::serve(webd_rt, UniqueFd(fd), router);
  });

  const std::vector<std::string> hub_call = {
      "curl", "-s", "-f", "-H", auth, fmt::format("http://127.0.0.1:{}/storage/list?path=big", bed.port)};
  const std::string daemon_host = fmt::format("127.0.0.1:{}", webd_port);
  const std::vector<std::string> daemon_call = {"curl",
                                                "-s",
                                                "-f",
                                                "-H",
                                                "Host: " + daemon_host,
                                                "-H",
                                                "Origin: http://" + daemon_host,
                                                "-H",
                                                std::string("x-quarn-token: ") + LOCAL_TOKEN,
                                                "-H",
                                                "x-quarn-csrf: " + CSRF,
                                                "-H",
                                                "Content-Type: application/json",
                                                "--data",
                                                R"({"path":"big"})",
                                                "http://" + daemon_host + "/api/cloud/list"};
  for (auto _ : state) {
    // One of each first, so neither pays for a cold cache of the other.
    (void)timed_curl(hub_call);
    (void)timed_curl(daemon_call);
    const Call hub = timed_curl(hub_call);
    const Call daemon = timed_curl(daemon_call);
    if (!hub.ok || !daemon.ok) state.SkipWithError("a listing failed");
    state.counters["entries"] = static_cast<double>(count);
    state.counters["hub_s"] = hub.secs;
    state.counters["daemon_s"] = daemon.secs;
    state.counters["added_ms_per_1000"] = (daemon.secs - hub.secs) * 1000.0 / (static_cast<double>(count) / 1000.0);
    state.counters["hub_reply_bytes"] = static_cast<double>(hub.bytes);
    state.counters["daemon_reply_bytes"] = static_cast<double>(daemon.bytes);
    const double reply_mib = static_cast<double>(daemon.bytes) / (1024.0 * 1024.0);
    state.counters["hub_call_peak_growth_mib"] = hub.peak_growth_mib;
    state.counters["daemon_call_peak_growth_mib"] = daemon.peak_growth_mib;
    state.counters["daemon_peak_over_reply"] = reply_mib > 0 ? daemon.peak_growth_mib / reply_mib : 0;
  }
  webd_rt.stop();
  webd_thread.join();
}
BENCHMARK(BM_ListingThroughTheDaemonBesideTheHub)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
