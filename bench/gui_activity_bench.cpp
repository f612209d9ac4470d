// The activity page's frame cost without a window, beside the empty frame in one run: a Receive
// session of 4,096 files (its list clipped to what the card shows) with 500 cloud and 500 storage
// transfers running. Processor time per whole frame update at both window sizes; the goal is under
// 4 ms (the window budget is 16.7 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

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

}  // namespace

BENCHMARK(BM_EmptyFrame)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActivityPage)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
