// The desktop's network speed test: one 10-second QUIC run started from the speed-test page's task
// beside `quarn speedtest` against the same hub program on loopback (rates and the client's CPU
// seconds), and the page's frame cost while a run goes on, drawn at the 120 ms repaint cadence
// (the headless goal is 4 ms a frame). One line per figure; nothing is asserted.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speedtest_run.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using quarn::gui::GuiApp;
using quarn::gui::SpeedtestSnapshot;

// Both sides of the comparison take this value, the page's task through its settings and the
// command line through --secs, so the two runs last equally long.
constexpr std::uint64_t SECS = 10;

// User plus system time, so 1 s and 500,000 µs give 1.5. RUSAGE_SELF covers all threads of this
// process. RUSAGE_CHILDREN covers only children that have ended and been waited for, so it is read
// after the command has finished. Both totals only grow, so callers subtract an earlier reading.
double cpu_secs(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Members are initialised in the order declared: the child must come first, as the next two wait
// on its error output. It listens on port 0, so the system picks the port and the real one comes
// from the banner. A port that cannot be read becomes 0, which both benchmarks check before using
// url().
struct Hub {
  quarn::hub::testing::HubChild child{{"-addr", "127.0.0.1:0"},
                                      {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                       {"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                                       {"QUARN_SPEEDTEST_DAILY_BYTES", "1000000000000000"}}};
  std::string ready = child.wait_for_err("speedtest TCP listener on");
  std::uint16_t port = quarn::hub::testing::banner_port(child.wait_for_err("quarn-signal listening on")).value_or(0);
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// Started by the first call and shared until the program exits. Both benchmarks call it before
// their timed loop, so the start is not measured.
Hub& hub() {
  static Hub h;
  return h;
}

std::string closed_url() { return fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port()); }

// Must run before the speed test is started. Server, transport and length match the flags given to
// the command line below.
void set_up(GuiApp& app, std::uint64_t secs) {
  app.speedtest_seams.ip_echo_url = closed_url();
  app.settings.speedtest_server = hub().url();
  app.settings.speedtest_transport = "quic";
  app.settings.speedtest_secs = secs;
  app.settings.speedtest_multiconnect = false;
}

// Polls every 20 ms and gives up after 120 s, returning the snapshot even if the run still goes
// on, so a caller needing a result must check the phase.
SpeedtestSnapshot wait_end(GuiApp& app) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (quarn::gui::speedtest_snapshot(app).running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  return quarn::gui::speedtest_snapshot(app);
}

void BM_QuicRun_GuiTaskBesideCli(benchmark::State& state) {
  if (hub().port == 0) return state.SkipWithError(("no hub: " + hub().ready).c_str());
  for (auto _ : state) {
    quarn::gui::testing::GuiFrames frames;
    GuiApp& app = frames.app();
    set_up(app, SECS);
    // Read after the set-up, which therefore stays out of the figure. The loop asks for no frame
    // before the second reading, so drawing is not part of it.
    const double gui_cpu0 = cpu_secs(RUSAGE_SELF);
    quarn::gui::start_network_speedtest(app);
    const SpeedtestSnapshot done = wait_end(app);
    const double gui_cpu = cpu_secs(RUSAGE_SELF) - gui_cpu0;
    // Also catches a run that outlasted the wait. The rates are dereferenced further down without
    // another check.
    if (done.phase != quarn::SPEEDTEST_DONE) return state.SkipWithError(done.figures.error.value_or("gui run").c_str());

    const double cli_cpu0 = cpu_secs(RUSAGE_CHILDREN);
    const auto cli = quarn::testing::run_command(
        {quarn::testing::program_path("quarn"), "--json", "speedtest", "--server", hub().url(), "--transport", "quic",
         "--secs", std::to_string(SECS)},
        {{"QUARN_IP_ECHO_URL", closed_url()}}, 120s);
    const double cli_cpu = cpu_secs(RUSAGE_CHILDREN) - cli_cpu0;
    double cli_down = 0, cli_up = 0;
    std::size_t at = 0;
    for (std::size_t nl; (nl = cli.output.find('\n', at)) != std::string::npos; at = nl + 1) {
      // The report's line follows the progress line's last redraw on the merged output.
      const std::size_t open = cli.output.find("{\"", at);
      // Skips lines without an object, including when the match lies in a later line. With a line
      // starting at 100, its object at 104 and its end at 190, the 86 characters from 104 are
      // parsed.
      if (open == std::string::npos || open > nl) continue;
      const auto v = quarn::json::parse(cli.output.substr(open, nl - open));
      if (!v || !v->as_object()) continue;
      const auto* o = v->as_object();
      const auto* ev = o->find("event");
      if (!ev || !ev->as_string() || *ev->as_string() != "speedtest") continue;
      if (const auto* d = o->find("downBps"); d && d->as_double()) cli_down = *d->as_double();
      if (const auto* u = o->find("upBps"); u && u->as_double()) cli_up = *u->as_double();
    }
    if (cli.exit_code != 0 || cli_down == 0) return state.SkipWithError(("quarn speedtest: " + cli.output).c_str());
    // Rates are in bytes per second: 1.25e9 × 8 / 1e9 gives 10 Gbps.
    state.counters["gui_down_Gbps"] = *done.figures.down_bps * 8 / 1e9;
    state.counters["gui_up_Gbps"] = *done.figures.up_bps * 8 / 1e9;
    state.counters["gui_cpu_s"] = gui_cpu;
    state.counters["cli_down_Gbps"] = cli_down * 8 / 1e9;
    state.counters["cli_up_Gbps"] = cli_up * 8 / 1e9;
    state.counters["cli_cpu_s"] = cli_cpu;
    // Positive when the page's task was faster: 1.1e9 against 1.0e9 gives 10.
    state.counters["down_diff_pct"] = (*done.figures.down_bps - cli_down) / cli_down * 100;
    state.counters["up_diff_pct"] = (*done.figures.up_bps - cli_up) / cli_up * 100;
  }
}
BENCHMARK(BM_QuicRun_GuiTaskBesideCli)->Iterations(1)->Unit(benchmark::kSecond);

// One frame of the network tab with its live gauge and twenty runs in the table; frames 120 ms
// apart, timed without the wait.
void BM_PageFrameDuringRun(benchmark::State& state) {
  if (hub().port == 0) return state.SkipWithError(("no hub: " + hub().ready).c_str());
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  // The 100 frames at 120 ms take about 12 s, which a 10-second run might not cover.
  set_up(app, 20);
  std::vector<quarn::SpeedtestReport> runs(20);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].server_name = "quarn server";
    runs[i].down_bps = 1e8 + 1e6 * static_cast<double>(i);
    runs[i].up_bps = 9e7;
    runs[i].when_ms = 1'700'000'000'000 + i * 60'000;
    runs[i].secs = 10;
    runs[i].streams = 1;
  }
  app.speedtest_history.set(runs);
  quarn::gui::start_network_speedtest(app);
  const auto body = [](GuiApp& a, quarn::gui::Frame&) {
    a.items.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("speedtest-bench", nullptr, ImGuiWindowFlags_NoDecoration);
    quarn::gui::draw_speedtest_controls(a);
    quarn::gui::draw_speedtest_history(a);
    ImGui::End();
  };
  std::uint64_t running_frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    frames.run_frame_with(body, 120ms);
    const auto t1 = std::chrono::steady_clock::now();
    // Only the frame itself counts; the snapshot and the sleep come after t1.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    running_frames += quarn::gui::speedtest_snapshot(app).running() ? 1 : 0;
    // A 3 ms frame sleeps 117 ms. One longer than 120 ms gives a negative wait, which returns at
    // once.
    std::this_thread::sleep_for(120ms - (t1 - t0));
  }
  state.counters["frames_while_running"] = static_cast<double>(running_frames);
  state.counters["goal_ms"] = 4;
  // The run is stopped and waited for while the app it belongs to still exists.
  quarn::gui::stop_network_speedtest(app);
  wait_end(app);
}
BENCHMARK(BM_PageFrameDuringRun)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
