// The desktop window under Xvfb with software GL: start to the first frame, what an idle window
// costs (frames drawn and CPU over a minute, from /proc), and its resident size after the start.
// Figures and the machine they came from: bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/gui_frame_cpu.hpp"
#include "bench/server_cpu.hpp"
#include "bench/peak_rss.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace {

using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::XvfbDisplay;

// From the program's start to its first frame read back (a shot asked for before it starts is
// served by the first frame, just before its swap), and the resident size then.
void BM_StartToFirstFrame(benchmark::State& state) {
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  double rss = 0;
  for (auto _ : state) {
    quarn::testing::TempDir debug;
    std::ofstream(debug.path() + "/shot") << "first.png";
    GuiOptions options;
    options.env["QUARN_GUI_DEBUG_DIR"] = debug.path();
    const auto t0 = std::chrono::steady_clock::now();
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const std::string first = debug.path() + "/first.png";
    if (!gui.wait_until([&] { return std::filesystem::exists(first); })) return state.SkipWithError("no first frame");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rss = quarn::bench::status_mib("VmRSS:", std::to_string(gui.pid()));
  }
  state.counters["rss_mib"] = rss;
}
BENCHMARK(BM_StartToFirstFrame)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// An idle window with the mouse outside it: frames drawn and the CPU it takes over 60 s.
void BM_IdleMinute(benchmark::State& state) {
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  for (auto _ : state) {
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
    if (!gui.shot()) return state.SkipWithError("no frame");
    x.run({"xdotool", "mousemove", "1900", "1190"});
    // Settled: the frames that answer the start and the shot are drawn.
    if (!gui.shot()) return state.SkipWithError("no frame");
    const long frames0 = gui.frame_number().value_or(-1);
    const double cpu0 = quarn::bench::process_cpu_seconds(gui.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["frames"] = static_cast<double>(gui.frame_number().value_or(-1) - frames0);
    state.counters["cpu_pct_of_core"] = 100.0 * (quarn::bench::process_cpu_seconds(gui.pid()) - cpu0) / wall;
    state.counters["rss_mib"] = quarn::bench::status_mib("VmRSS:", std::to_string(gui.pid()));
    state.SetIterationTime(wall);
  }
}
BENCHMARK(BM_IdleMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The processor time of one frame under llvmpipe at a window size: pointer moves over the window
// draw frames (a move and the frame after it that settles the toolkit), and the program's CPU over those frames is divided by
// their count. The frame is the program's as it stands (its panels, no list).
void BM_FrameCpu(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(*w, width, height);
  if (!gui.wait_until([&] {
        const auto shot = gui.shot();
        return shot && shot->width == width && shot->height == height;
      }))
    return state.SkipWithError("no resize");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
}
BENCHMARK(BM_FrameCpu)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
