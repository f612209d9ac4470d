// The settings view's frames, headless at 1280x940: the whole frame with each section open (the
// goal is under 4 ms), and the frame in which the interface language changes beside a plain frame
// of the same section, in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/settings_page.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn::gui;

namespace {

void open_section(testing::GuiFrames& frames, std::uint8_t section) {
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  open_view(app, &GuiApp::show_settings);
  app.settings_section = section;
  frames.settle();
}

void BM_SectionFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  open_section(frames, static_cast<std::uint8_t>(state.range(0)));
  for (auto _ : state) frames.run_frame();
}

// The language switched before each frame, as the drop-down does in the frame of the pick.
void BM_LanguageChangeFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  open_section(frames, SECTION_GENERAL);
  bool german = false;
  for (auto _ : state) {
    german = !german;
    frames.app().settings.language = german ? "de" : "en";
    set_language(german ? "de" : "en");
    frames.run_frame();
  }
  set_language("en");
}

void BM_PlainGeneralFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  open_section(frames, SECTION_GENERAL);
  for (auto _ : state) frames.run_frame();
}

}  // namespace

// 0 General, 1 Profile, 2 Branding, 3 Connection, 4 Security, 5 Update, 6 Help.
BENCHMARK(BM_SectionFrame)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LanguageChangeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainGeneralFrame)->Unit(benchmark::kMicrosecond);
