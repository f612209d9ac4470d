// The activity page's frame cost, beside the empty frame in one run: a Receive session of 4,096
// files (its list clipped to what the card shows) with 500 cloud and 500 storage transfers
// running. Without a window, processor time per whole frame update at both window sizes against
// 4 ms; then the real program under this run's X server (llvmpipe), the same page and the empty
// window, processor time per frame at both sizes against the 16.7 ms budget.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "bench/gui_frame_cpu.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

using namespace quarn::gui;

namespace {

constexpr int FILES = 4096;
constexpr int CLOUD_ROWS = 500;
constexpr int STORAGE_ROWS = 500;

void BM_EmptyFrame(benchmark::State& state) {
  const float w = static_cast<float>(state.range(0)), h = static_cast<float>(state.range(1));
  testing::GuiFrames frames({w, h});
  frames.app().security_level = quarn::SecurityProfile::Standard;
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

void BM_ActivityPage(benchmark::State& state) {
  const float w = static_cast<float>(state.range(0)), h = static_cast<float>(state.range(1));
  testing::GuiFrames frames({w, h});
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  app.transfer_page = PAGE_RECEIVE;
  app.room_code = "K7M2QX9P44TRZZ81H3WD06ABCD";
  app.progress = std::make_shared<quarn::ProgressMeter>();
  app.progress->total_bytes = 1'000'000;
  app.progress->done_bytes = 250'000;
  app.transfer.with([](SessionStatus& s) {
    s.state = SESSION_CONNECTED;
    for (int i = 0; i < FILES; ++i) {
      FileRow r;
      r.name = "holiday-" + std::to_string(i) + ".jpg";
      r.size = 1'000'000 + static_cast<std::uint64_t>(i);
      r.state = static_cast<std::uint8_t>(i % 4);
      s.files.push_back(std::move(r));
    }
  });
  for (int i = 0; i < CLOUD_ROWS; ++i) {
    TransferSlot slot;
    slot.id = static_cast<std::uint64_t>(i + 1);
    slot.label = "upload-" + std::to_string(i) + ".bin";
    app.cloud.transfers.push_back(std::move(slot));
  }
  for (int i = 0; i < STORAGE_ROWS; ++i) {
    TransferRecord r;
    r.id = static_cast<std::uint64_t>(i + 1);
    r.title = "backup-" + std::to_string(i) + ".tar";
    r.connection_label = "archive";
    app.storage->transfer_rows.push_back(std::move(r));
  }
  open_view(app, &GuiApp::show_activity);
  frames.settle();
  for (auto _ : state) frames.run_frame();
  state.counters["files"] = FILES;
  state.counters["transfers"] = CLOUD_ROWS + STORAGE_ROWS;
}

// The program's own frames under the X server with the pointer moving over them: the activity page
// of the headless case (the scene program's "activity-many"), or the empty Send page.
void BM_WindowFrameCpu(benchmark::State& state) {
  const bool activity = state.range(0) == 1;
  const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::TempDir config("quarn-activity-bench");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:9/ws","out_dir":"/tmp","security_profile":"standard","show_start_page":false})";
  quarn::testing::GuiOptions options;
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  if (activity) {
    options.env["QUARN_GUI_SCENE"] = "activity-many";
    options.env["QUARN_GUI_PAGE"] = "activity";
  }
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(*w, width, height);
  const std::string mark = activity ? "client.disconnect" : "lan.send";
  if (!gui.wait_until([&] { return gui.item(mark).has_value(); })) return state.SkipWithError("the page did not show");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
  state.counters["budget_ms"] = 16.7;
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActivityPage)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrameCpu)
    ->ArgNames({"activity", "w", "h"})
    ->Args({1, 1280, 940})
    ->Args({0, 1280, 940})
    ->Args({1, 900, 600})
    ->Args({0, 900, 600})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
