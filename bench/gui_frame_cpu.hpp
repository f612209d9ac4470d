#pragma once
// The real program's CPU per frame under the test's X server (llvmpipe): 200 pointer moves, spaced so
// that most get a frame of their own, then the program's CPU over the frames they drew. Each
// iteration's figure is its manual time; the counters say the last one's frames and milliseconds.

#include <benchmark/benchmark.h>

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
  for (auto _ : state) {
    if (!gui.shot()) return state.SkipWithError("no frame");
    const long f0 = gui.frame_number().value_or(-1);
    const double cpu0 = process_cpu_seconds(gui.pid());
    x.run(moves);
    if (!gui.shot()) return state.SkipWithError("no frame");  // every frame the moves asked for is drawn
    frames = gui.frame_number().value_or(-1) - f0;
    per_frame_ms = frames > 0 ? 1000.0 * (process_cpu_seconds(gui.pid()) - cpu0) / static_cast<double>(frames) : 0;
    state.SetIterationTime(per_frame_ms / 1000.0);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["cpu_ms_per_frame"] = per_frame_ms;
}

}  // namespace quarn::bench
