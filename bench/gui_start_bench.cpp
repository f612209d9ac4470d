// The start page's frame cost: headless, the start page with the sidebar, every badge, the activity
// dots and a 64-interface VPN scan in each frame, beside the empty frame in the same run (goal under
// 4 ms of processor time per frame); and the real program's start page under llvmpipe at two
// window sizes (goal under the 16.7 ms frame budget). Figures: bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/gui_frame_cpu.hpp"
#include "bench/server_cpu.hpp"
#include "gui/app/frame_update.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

using namespace quarn::gui;

namespace {

// 63 ordinary adapters, then a VPN's, so the scan walks the whole list every frame.
std::vector<quarn::NetInterface> sixty_four_interfaces() {
  std::vector<quarn::NetInterface> out;
  for (int i = 0; i < 63; ++i) out.push_back({.name = "Ethernet " + std::to_string(i)});
  out.push_back({.name = "wg0"});
  return out;
}

void BM_HeadlessEmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  frames.app().security_level = quarn::SecurityProfile::Standard;
  frames.app().show_start = false;
  frames.app().page = PAGE_CONNECTIONS;  // a page without a body of its own yet
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

void BM_HeadlessStartPage(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  app.show_start = true;
  app.interfaces = sixty_four_interfaces();
  app.unread_chat_badge = 3;
  app.receive_badge = 12;
  app.new_packages_badge = 1;
  app.transfer_page = PAGE_RECEIVE;
  app.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// The program on a page (the start page it opens on, or the Storages page, whose body is still
// empty, as the empty frame); pointer moves draw frames, and its CPU over them is divided by their
// count.
void llvmpipe_frames(benchmark::State& state, const char* page) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  if (page) options.env["QUARN_GUI_PAGE"] = page;
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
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

void BM_LlvmpipeStartPage(benchmark::State& state) { llvmpipe_frames(state, nullptr); }
void BM_LlvmpipeEmptyPage(benchmark::State& state) { llvmpipe_frames(state, "storages"); }

}  // namespace

BENCHMARK(BM_HeadlessEmptyFrame)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadlessStartPage)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LlvmpipeEmptyPage)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlvmpipeStartPage)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
