// The translation lookup's cost: translate and translate_args per call, the catalog build at the
// first lookup, and a frame of 500 translated labels beside the same frame with fixed texts, in
// one run so they compare on one machine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/kit.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn::gui;

namespace {

constexpr int LABELS = 500;

// A catalog of the size the program's will have (about 1,600 keys), in English and German.
std::string catalog_text(const char* lang) {
  std::string json = "{";
  for (int i = 0; i < 1600; ++i) {
    if (i) json += ",";
    json += "\"page" + std::to_string(i % 40) + ".key_" + std::to_string(i) + "\": \"" + lang + " text " +
            std::to_string(i) + " with {n} of {total}\"";
  }
  return json + "}";
}

const std::string& en_text() {
  static const std::string t = catalog_text("en");
  return t;
}
const std::string& de_text() {
  static const std::string t = catalog_text("de");
  return t;
}

void BM_CatalogBuild(benchmark::State& state) {
  const CatalogText catalogs[] = {{"en", en_text()}, {"de", de_text()}};
  for (auto _ : state) {
    Translator t(catalogs);
    benchmark::DoNotOptimize(t.translate("page1.key_1"));  // the first lookup builds the map
  }
}

void BM_Translate(benchmark::State& state) {
  const CatalogText catalogs[] = {{"en", en_text()}, {"de", de_text()}};
  Translator t(catalogs);
  t.set_language("de");
  int i = 0;
  for (auto _ : state) {
    const std::string key = "page" + std::to_string(i % 40) + ".key_" + std::to_string(i % 1600);
    benchmark::DoNotOptimize(t.translate(key));
    ++i;
  }
}

void BM_TranslateArgs(benchmark::State& state) {
  const CatalogText catalogs[] = {{"en", en_text()}};
  Translator t(catalogs);
  const std::pair<std::string_view, std::string_view> args[] = {{"n", "3"}, {"total", "5"}};
  for (auto _ : state) benchmark::DoNotOptimize(t.translate_args("page7.key_7", "fallback", args));
}

void BM_FrameOfLabels(benchmark::State& state) {
  const bool translated = state.range(0) != 0;
  testing::GuiFrames frames;
  std::vector<std::string> keys, fixed;
  for (int i = 0; i < LABELS; ++i) {
    keys.push_back(i % 2 ? "common.eta" : "notif.connection");
    fixed.push_back(translate(keys.back()));
  }
  auto body = [&](GuiApp& app, Frame&) {
    app.items.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 940));
    ImGui::Begin("##labels", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    for (int i = 0; i < LABELS; ++i) kit_label(app.items, translated ? translate(keys[i]) : fixed[i]);
    ImGui::End();
  };
  for (auto _ : state) frames.run_frame_with(body);
}

}  // namespace

BENCHMARK(BM_CatalogBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translate);
BENCHMARK(BM_TranslateArgs);
BENCHMARK(BM_FrameOfLabels)->Arg(0)->Arg(1)->ArgName("translated")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
