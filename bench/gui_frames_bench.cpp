// The GUI's frame cost without a window: the whole frame update with its panels, alone and with a
// 10,000-row list clipped to what the page area shows, in one run so the two compare on one machine.
// The goal for the list is under 4 ms of processor time per frame (the window budget is 16.7 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/app/frame_update.hpp"
#include "gui/widgets/kit.hpp"
#include "tests/support/gui/gui_frames.hpp"

using namespace quarn::gui;

namespace {

constexpr int ROWS = 10'000;

std::vector<std::string> row_texts() {
  std::vector<std::string> rows;
  rows.reserve(ROWS);
  char line[96];
  for (int i = 0; i < ROWS; ++i) {
    std::snprintf(line, sizeof line, "holiday-%05d.jpg  %d.%d MB  folder/%d", i, 1 + i % 90, i % 10, i % 37);
    rows.emplace_back(line);
  }
  return rows;
}

void BM_EmptyFrame(benchmark::State& state) {
  const float w = static_cast<float>(state.range(0)), h = static_cast<float>(state.range(1));
  testing::GuiFrames frames({w, h});
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

void BM_ClippedList10k(benchmark::State& state) {
  const float w = static_cast<float>(state.range(0)), h = static_cast<float>(state.range(1));
  testing::GuiFrames frames({w, h});
  const std::vector<std::string> rows = row_texts();
  std::size_t drawn = 0;
  // The page area's place, with a list scrolled to the middle of its rows.
  auto body = [&](GuiApp& app, Frame& frame) {
    frame_update(app, frame);
    ImGui::SetNextWindowPos(ImVec2(220, 10));
    ImGui::SetNextWindowSize(ImVec2(w - 240, h - 80));
    ImGui::Begin("##list_page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::BeginChild("rows");
    if (ImGui::GetScrollY() == 0) ImGui::SetScrollY(ImGui::GetTextLineHeightWithSpacing() * ROWS / 2);
    ImGuiListClipper clipper;
    clipper.Begin(ROWS);
    drawn = 0;
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i, ++drawn) kit_label(app.items, rows[i]);
    ImGui::EndChild();
    ImGui::End();
  };
  frames.run_frame_with(body);
  frames.run_frame_with(body);
  for (auto _ : state) frames.run_frame_with(body);
  state.counters["rows_drawn"] = static_cast<double>(drawn);
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClippedList10k)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
