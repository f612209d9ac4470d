// The desktop's transfer driver hosting for `quarn recv`, beside `quarn send` to `quarn recv`, through
// one hub program on loopback (the same direct route), one run each: a single file of
// QUARN_BENCH_BYTES (2 GiB) and a folder of QUARN_BENCH_FILES (4000, under the 4096 entries a
// catalog may hold) files of QUARN_BENCH_FILE_BYTES (16 KiB), over QUARN_BENCH_TRANSPORT (auto). The desktop's side is this process:
// the application state of headless frames with its real runtime, the offer hashed into its send
// list and started with start_transfer_session, as the Send button does. Each row gives MB/s from
// the receiver's start to its exit, the sending side's processor time per GiB and its peak resident
// size (for the desktop row the whole bench process, application state included), and the
// receiver's processor time per GiB; the desktop row also gives the process's resident size just
// before the start (application state and the hashed send list). Figures: bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "bench/daemon_peer.hpp"
#include "bench/peak_rss.hpp"
#include "bench/server_cpu.hpp"
#include "bench/transfer_sources.hpp"
#include "core/integrity.hpp"
#include "core/runtime.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::bench::env_number;

const std::uint64_t FILE_BYTES = env_number("QUARN_BENCH_BYTES", std::uint64_t{2} << 30);
const std::uint64_t FOLDER_FILES = env_number("QUARN_BENCH_FILES", 4000);
const std::uint64_t FOLDER_FILE_BYTES = env_number("QUARN_BENCH_FILE_BYTES", 16 * 1024);
// "auto" (the default), "quic" or "https", for both programs.
const std::string TRANSPORT = std::getenv("QUARN_BENCH_TRANSPORT") ? std::getenv("QUARN_BENCH_TRANSPORT") : "auto";
constexpr double GIB = 1024.0 * 1024 * 1024;

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using quarn::bench::Offer;
using quarn::bench::same_content;
using quarn::bench::sender_waits;

quarn::bench::TransferSources& sources() {
  static quarn::bench::TransferSources s("quarn-gui-transfer-bench", FILE_BYTES, FOLDER_FILES, FOLDER_FILE_BYTES);
  return s;
}

const Offer& offer_of(const benchmark::State& state) { return state.range(0) == 0 ? sources().file : sources().folder; }

// `quarn recv` of `code` into `out`, timed from its start to its exit, with its processor time (it
// is the only child reaped meanwhile); the exit status, or -1.
struct Received {
  int exit = -1;
  double seconds = 0;
  double cpu = 0;
  std::string err;
};
Received receive(quarn::e2e::Hub& hub, const std::string& code, const std::string& out) {
  quarn::e2e::Peer receiver;
  const double children_before = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  Received r;
  r.exit = recv.wait(1800s);
  r.seconds = secs(start, Clock::now());
  r.cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN) - children_before;
  r.err = recv.err();
  return r;
}

void report(benchmark::State& state, const Offer& offer, const Received& r, double sender_cpu, double sender_rss) {
  const double gib = static_cast<double>(offer.bytes) / GIB;
  state.counters["MB_per_s"] = static_cast<double>(offer.bytes) / 1e6 / std::max(r.seconds, 1e-6);
  state.counters["total_s"] = r.seconds;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = r.cpu / gib;
  state.counters["sender_peak_rss_MiB"] = sender_rss;
}

// The page's daemon joining `code` into `out` (started before, as it runs for its user), timed
// from its /api/join to the page's word of the last file, with the daemon's processor time.
Received page_receive(quarn::e2e::Hub& hub, const std::string& code, const std::string& out, const Offer& offer) {
  Received r;
  quarn::bench::BenchDaemon join(out, "folders");
  if (!join.error().empty()) {
    r.err = join.error();
    return r;
  }
  quarn::bench::PageJoin page(join, offer.files);
  const double cpu_before = quarn::bench::process_cpu_seconds(join.pid());
  const auto start = Clock::now();
  if (auto e = page.join_all(code, out, hub.url()); !e.empty()) {
    r.err = e;
    return r;
  }
  std::optional<bool> ended;
  for (const auto give_up = start + 1800s; !ended && Clock::now() < give_up;) {
    ended = page.ended();
    if (!ended) std::this_thread::sleep_for(2ms);
  }
  r.seconds = secs(start, Clock::now());
  r.cpu = quarn::bench::process_cpu_seconds(join.pid()) - cpu_before;
  r.exit = ended && *ended ? 0 : 1;
  r.err = page.why();
  return r;
}

// The desktop hosts the offer as the Send button does; `receive` takes it.
void gui_host(benchmark::State& state,
              const std::function<Received(quarn::e2e::Hub&, const std::string&, const std::string&)>& receive) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-gui-transfer-run");
    const std::string out = work.path() + "/out";
    fs::create_directories(out);
    quarn::gui::testing::GuiFrames frames;
    quarn::gui::GuiApp& app = frames.app();
    app.signal_url = hub.url();
    app.page = quarn::gui::PAGE_SEND;
    app.settings.transport = TRANSPORT;
    // The send list as the Send page fills it: walked and hashed before the start.
    auto added = quarn::build_send_catalog(*app.send_catalog, offer.path);
    if (!added || !quarn::run_hash_pool(app.send_catalog, added->jobs)) {
      state.SkipWithError("the offer was not hashed");
      return;
    }
    quarn::bench::reset_peak_rss();
    const double rss_before = quarn::bench::status_mib("VmRSS:");
    quarn::gui::start_transfer_session(app);
    if (!app.transfer_task || !sender_waits(hub)) {
      state.SkipWithError(("the desktop never hosted: " + app.transfer.copy().status_text).c_str());
      return;
    }
    const double self_before = quarn::bench::rusage_cpu_seconds(RUSAGE_SELF);
    const Received r = receive(hub, app.room_code, out);
    const double self_cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_SELF) - self_before;
    const double rss = quarn::bench::status_mib("VmHWM:");
    auto job = std::dynamic_pointer_cast<quarn::TransferJob>(app.transfer_task);
    quarn::gui::disconnect_session(app);
    if (job) {
      auto ended = boost::asio::co_spawn(app.runtime->executor(), job->finished(), boost::asio::use_future);
      ended.wait_for(60s);
    }
    if (r.exit != 0 || !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + r.err).c_str());
      return;
    }
    report(state, offer, r, self_cpu, rss);
    state.counters["rss_before_start_MiB"] = rss_before;
  }
}

void BM_GuiHostToCli(benchmark::State& state) { gui_host(state, receive); }

// The same host with the daemon's page joining.
void BM_GuiHostToPage(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  gui_host(state, [&offer](quarn::e2e::Hub& hub, const std::string& code, const std::string& out) {
    return page_receive(hub, code, out, offer);
  });
}

void BM_CliToCli(benchmark::State& state) {
  const Offer& offer = offer_of(state);
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    quarn::testing::TempDir work("quarn-gui-transfer-run");
    const std::string out = work.path() + "/out";
    fs::create_directories(out);
    const std::string code = quarn::e2e::fresh_code();
    quarn::e2e::Peer sender;
    auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, "--wait", "600", "--transport", TRANSPORT,
                              offer.path});
    if (!sender_waits(hub)) {
      state.SkipWithError(("sender: " + send.err()).c_str());
      return;
    }
    // The sender's high-water mark, read until it ends (the kernel's mark only grows).
    std::atomic<bool> stop{false};
    std::atomic<double> rss{0};
    std::thread rss_watch([&] {
      const std::string pid = std::to_string(send.pid());
      while (!stop.load()) {
        rss.store(std::max(rss.load(), quarn::bench::status_mib("VmHWM:", pid)));
        std::this_thread::sleep_for(50ms);
      }
    });
    const Received r = receive(hub, code, out);
    // The sender is reaped after the receiver, so the children's time it adds is its own.
    const double children_before = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN);
    const int sent = send.wait(120s);
    const double send_cpu = quarn::bench::rusage_cpu_seconds(RUSAGE_CHILDREN) - children_before;
    stop.store(true);
    rss_watch.join();
    if (r.exit != 0 || sent != 0 || !same_content(offer, out)) {
      state.SkipWithError(("transfer failed: " + r.err + send.err()).c_str());
      return;
    }
    report(state, offer, r, send_cpu, rss.load());
  }
}

}  // namespace

BENCHMARK(BM_GuiHostToCli)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GuiHostToPage)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CliToCli)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
