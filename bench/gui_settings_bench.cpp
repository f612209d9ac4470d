// The settings write-back's cost in every frame: the check that the profile is the loaded one, the
// settings' whole text built and compared with the text last written, beside the whole empty frame
// (which runs that check at its own step) in one run, so the share of the frame shows.
#include <benchmark/benchmark.h>

#include "gui/app/settings_write.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn::gui;

namespace {

void BM_EmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// The text alone and its comparison.
void BM_BuildAndCompare(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  for (auto _ : state) {
    const std::string text = build_settings_text(app);
    bool same = text == app.settings_written;
    benchmark::DoNotOptimize(same);
  }
}

// The write-back as the frame calls it with nothing changed: the account and key checks too.
void BM_UnchangedWriteBack(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  for (auto _ : state) save_gui_settings(app);
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildAndCompare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangedWriteBack)->Unit(benchmark::kMicrosecond);
