// The requests page drawn with the hub's listing caps, 1,000 portals and 500 packages: headless
// frames (processor time per frame of each tab, goal 4 ms) beside the empty frame of the same
// fixture, and the real program under this run's X server (llvmpipe), processor time per frame of
// each tab at 1280 × 940 and 900 × 600 against the 16.7 ms budget.
#include <benchmark/benchmark.h>

#include <string>

#include <imgui.h>

#include "bench/gui_frame_cpu.hpp"
#include "gui/pages/requests/requests_page.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

using namespace quarn;
using namespace quarn::gui;

namespace {

constexpr int PORTALS = 1000;
constexpr int PACKAGES = 500;

// Appends to both lists and sets both loaded flags, without clearing either list first, so it
// suits a fresh tab: a second call on the same tab would double the rows.
void fill_page(RequestTab& tab) {
  tab.status = records::CloudStatus{.plan = "premium"};
  tab.portals_loaded = true;
  tab.packages_loaded = true;
  for (int i = 0; i < PORTALS; ++i) {
    records::Portal p;
    // Counting from 1000 keeps every number at four digits: tokens run from t1000 to t1999, and
    // the package ids below from k1000 to k1499.
    p.token = "t" + std::to_string(1000 + i);
    p.url = "https://hub.example/p/" + p.token;
    p.name = "Portal " + std::to_string(1000 + i);
    p.dest_path = "Requests/" + p.name;
    p.notify_emails = "me@example.com";
    p.created_at = 1'767'000'000;
    // Mixes the row states: i = 0, 7, 14 and so on are disabled, 143 of the 1,000.
    p.enabled = i % 7 != 0;
    // Every fifth portal, 200 in all, gets an expiry, and its value is lower than created_at.
    // Portals 0, 35, 70 and so on are disabled as well.
    if (i % 5 == 0) p.expires_at = 1'700'000'000 + i;
    tab.portals.push_back(std::move(p));
  }
  for (int i = 0; i < PACKAGES; ++i) {
    records::Package k;
    k.id = "k" + std::to_string(1000 + i);
    // Token and name match the portal made at i = 0, so all 500 packages belong to that one
    // portal.
    k.portal_token = "t1000";
    k.portal_name = "Portal 1000";
    k.sender_name = "Sender " + std::to_string(i);
    if (i % 2 == 0) k.sender_email = "s" + std::to_string(i) + "@example.com";
    k.package_name = "Package " + std::to_string(i);
    // i = 0, 3, 6 and so on give 167 abandoned packages and 333 complete ones.
    k.status = i % 3 == 0 ? records::PackageStatus::Abandoned : records::PackageStatus::Complete;
    k.path = "Requests/Portal 1000/" + k.id;
    k.files = 3;
    k.bytes = 1'000'000ull + static_cast<std::uint64_t>(i);
    k.created_at = 1'767'100'000 + i;
    tab.packages.push_back(std::move(k));
  }
}

// The values are the first argument of the registrations below, which is cast straight to this
// type, so renumbering here means changing those too.
enum class Tab { Portals = 0, Packages = 1, Empty = 2 };

void BM_RequestsFrame(benchmark::State& state) {
  const Tab what = static_cast<Tab>(state.range(0));
  quarn::gui::testing::GuiFrames frames(ScreenSize{static_cast<int>(state.range(1)), static_cast<int>(state.range(2))});
  GuiApp& app = frames.app();
  app.signal_url = "ws://127.0.0.1:9/ws";
  if (what != Tab::Empty) {
    fill_page(app.requests);
    app.requests.packages_tab = what == Tab::Packages;
  }
  auto frame = [&] {
    frames.run_frame_with([&](GuiApp& a, quarn::gui::Frame& f) {
      // Emptied each frame, so the row count after the loop covers the last frame alone.
      a.items.clear();
      // Leaves after the clear, so the baseline still pays for the fixture's own frame but opens
      // no window.
      if (what == Tab::Empty) return;
      const ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(vp->WorkPos);
      ImGui::SetNextWindowSize(vp->WorkSize);
      ImGui::Begin("requests-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      (void)portal_dialog(a.requests, a, f, true);
      ImGui::End();
    });
  };
  // Two untimed frames keep the window's first-use layout out of the measurement.
  frame();
  frame();
  for (auto _ : state) frame();
  std::size_t rows = 0;
  for (const KitItem& item : app.items.items())
    if (item.id.starts_with("request.menu:") || item.id.starts_with("request.pkg_menu:")) ++rows;
  // A filled tab without a row would give a time for the wrong picture, so it fails; the empty
  // case expects zero.
  if (what != Tab::Empty && rows == 0) return state.SkipWithError("no row drawn");
  state.counters["rows_drawn"] = static_cast<double>(rows);
  // Only reported beside the result, nothing compares against it; the times print in microseconds,
  // so 4 ms reads as 4000.
  state.counters["goal_ms"] = 4;
}

// The program's own frames under the X server, the pointer moving over the page.
void BM_RequestsWindowFrameCpu(benchmark::State& state) {
  const bool packages = state.range(0) == 1;
  const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  options.env["QUARN_GUI_SCENE"] = packages ? "requests-many-packages" : "requests-many-portals";
  // Makes Mesa render in software even on a machine with a graphics card, so the drawing counts as
  // processor time.
  options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(std::to_string(*w), width, height);
  const std::string mark = packages ? "request.pkg_menu:k1000" : "request.menu:t1000";
  // Waits for the row's menu item, so that start-up and loading stay out of the measured frames.
  if (!gui.wait_until([&] { return gui.item(mark).has_value(); })) return state.SkipWithError("the page did not show");
  if (!gui.shot()) return state.SkipWithError("no frame");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
  state.counters["budget_ms"] = 16.7;
}

}  // namespace

BENCHMARK(BM_RequestsFrame)
    ->ArgNames({"tab", "w", "h"})
    ->Args({0, 1280, 940})
    ->Args({1, 1280, 940})
    ->Args({2, 1280, 940})
    ->Args({0, 900, 600})
    ->Args({1, 900, 600})
    ->Args({2, 900, 600})
    ->Unit(benchmark::kMicrosecond);
// A fixed count stops the library from calling the function again with growing counts, each of
// which would start another X server and program.
BENCHMARK(BM_RequestsWindowFrameCpu)
    ->ArgNames({"packages", "w", "h"})
    ->Args({0, 1280, 940})
    ->Args({1, 1280, 940})
    ->Args({0, 900, 600})
    ->Args({1, 900, 600})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
