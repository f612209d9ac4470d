#pragma once
// The real program's CPU per frame under the test's X server (llvmpipe): 200 pointer moves, spaced so
// that most get a frame of their own, then the program's CPU over the frames they drew. Each
// iteration's figure is its manual time; the counters say the last one's frames and milliseconds.
// A program started with GuiOptions::frame_times also gives the wall time of the frames it drew
// and swapped over the moves of every iteration (start of the frame to the return of the swap):
// median and p99.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/server_cpu.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::bench {

inline void measure_pointer_frames(benchmark::State& state, quarn::testing::GuiProc& gui,
                                   const quarn::testing::XvfbDisplay& x, int width, int height) {
  std::vector<std::string> moves{"xdotool"};
  for (int i = 0; i < 200; ++i)
    moves.insert(moves.end(), {"mousemove", std::to_string(20 + (i * 37) % (width - 40)),
                               std::to_string(20 + (i * 53) % (height - 40)), "sleep", "0.02"});
  double per_frame_ms = 0;
  long frames = 0;
  std::vector<double> walls;
  for (auto _ : state) {
    if (!gui.shot()) return state.SkipWithError("no frame");
    const std::size_t w0 = gui.frame_times().size();
    const long f0 = gui.frame_number().value_or(-1);
    const double cpu0 = process_cpu_seconds(gui.pid());
    x.run(moves);
    if (!gui.shot()) return state.SkipWithError("no frame");  // every frame the moves asked for is drawn
    frames = gui.frame_number().value_or(-1) - f0;
    per_frame_ms = frames > 0 ? 1000.0 * (process_cpu_seconds(gui.pid()) - cpu0) / static_cast<double>(frames) : 0;
    state.SetIterationTime(per_frame_ms / 1000.0);
    const auto all = gui.frame_times();
    // The last shot's frame is drawn for the read-back, not for the moves.
    for (std::size_t i = w0; i + 1 < all.size(); ++i) walls.push_back(all[i].wall_us);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["cpu_ms_per_frame"] = per_frame_ms;
  if (!walls.empty()) {
    std::sort(walls.begin(), walls.end());
    state.counters["swapped_frames"] = static_cast<double>(walls.size());
    state.counters["wall_ms_median"] = walls[walls.size() / 2] / 1000.0;
    state.counters["wall_ms_p99"] = walls[std::min(walls.size() - 1, walls.size() * 99 / 100)] / 1000.0;
  }
}

}  // namespace quarn::bench
