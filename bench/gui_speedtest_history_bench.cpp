// The speed-test page's previous runs with 10,000 runs: one headless frame of the section, filtered
// by a text and sorted by each column in turn, drawn clipped to the window (the goal is 4 ms a
// frame), and the CSV and HTML exports of the whole history (text and the file written beside its
// temporary). One line per figure; nothing is asserted.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speedtest_history.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace {

using quarn::gui::GuiApp;
using quarn::SpeedtestReport;

std::vector<SpeedtestReport> runs(std::size_t n) {
  std::vector<SpeedtestReport> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    SpeedtestReport& r = out[i];
    r.when_ms = 1'700'000'000'000 - i * 60'000;  // newest first
    r.https = i % 3 == 0;
    r.multiconnect = i % 5 == 0;
    r.streams = 8;
    r.secs = 10;
    r.down_bps = 1e8 + static_cast<double>((i * 7919) % 1000) * 1e5;
    r.up_bps = 5e7 + static_cast<double>((i * 104729) % 1000) * 1e5;
    if (i % 4 != 0) r.ping_ms = static_cast<double>(i % 97) + 0.5;
    r.server_name = "quarn server " + std::to_string(i % 10);
    if (r.multiconnect) r.links = {{"wlan0", r.down_bps / 2, r.up_bps / 2}, {"eth0", r.down_bps / 2, r.up_bps / 2}};
    if (i % 2 == 0) r.my_ip = "203.0.113." + std::to_string(i % 250);
  }
  return out;
}

// Frames of the section with the filter text and the sort column; processor time per frame.
void BM_HistoryFrame(benchmark::State& state) {
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  app.speedtest_history.set(runs(10'000));
  app.speedtest_sort_column = static_cast<std::uint8_t>(state.range(0));
  app.speedtest_filter = state.range(1) ? " QUIC " : "";
  const auto body = [](GuiApp& a, quarn::gui::Frame&) {
    a.items.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("history-bench", nullptr, ImGuiWindowFlags_NoDecoration);
    quarn::gui::draw_speedtest_history(a);
    ImGui::End();
  };
  frames.run_frame_with(body);
  for (auto _ : state) frames.run_frame_with(body);
  state.counters["goal_ms"] = 4;
  state.SetLabel(std::string("column ") + std::to_string(state.range(0)) + (state.range(1) ? ", filtered" : ""));
}
BENCHMARK(BM_HistoryFrame)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_ExportText(benchmark::State& state) {
  const std::vector<SpeedtestReport> history = runs(10'000);
  const bool html = state.range(0) == 1;
  quarn::testing::TempDir dir("quarn-history-bench");
  const std::filesystem::path out = std::filesystem::path(dir.path()) / (html ? "runs.html" : "runs.csv");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = html ? quarn::gui::speedtest_history_html(history, 1'700'000'000'000)
                                  : quarn::gui::speedtest_history_csv(history);
    bytes = text.size();
    if (auto failure = quarn::gui::write_export(out, text)) return state.SkipWithError(failure->c_str());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetLabel(html ? "HTML, 10,000 runs, written" : "CSV, 10,000 runs, written");
}
BENCHMARK(BM_ExportText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
