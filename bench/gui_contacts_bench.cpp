// The contacts page's frame cost without a window, beside the empty frame in one run: 1,000
// contacts (a tenth of them archived, the group open; every fifth with unread messages; requests
// both ways), sorted every frame as the page does. Processor time per whole frame update at both
// window sizes; the goal is under 4 ms (the window budget is 16.7 ms). The hub is a closed port on
// loopback, so the page's refresh fails at once and sends nothing anywhere. Then the real program
// with the same list (scene "contacts-many") under the run's own Xvfb with llvmpipe, its processor
// time per frame over the frames 200 pointer moves drew, against the 16.7 ms frame budget.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/gui_frame_cpu.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

using namespace quarn::gui;

namespace {

constexpr int CONTACTS = 1000;

void BM_EmptyFrame(benchmark::State& state) {
  const float w = static_cast<float>(state.range(0)), h = static_cast<float>(state.range(1));
  testing::GuiFrames frames({w, h});
  frames.app().security_level = quarn::SecurityProfile::Standard;
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

void BM_ContactsPage(benchmark::State& state) {
  const float w = static_cast<float>(state.range(0)), h = static_cast<float>(state.range(1));
  testing::GuiFrames frames({w, h});
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  app.signal_url = "ws://127.0.0.1:9/ws";
  app.sign_in.with([](SignInState& s) { s.account_id = "bench-user"; });
  open_view(app, &GuiApp::show_contacts);
  frames.settle();  // the tag upkeep takes the account (and resets the tag state) first
  TagState& t = app.tag_view;
  t.my_tag = "bench";
  t.hub_caps = std::vector<std::string>{"tag", "chat"};
  for (int i = 0; i < CONTACTS; ++i) {
    const std::string tag = "contact_" + std::to_string((i * 7919) % CONTACTS);
    const std::uint8_t kind = i % 50 == 0 ? CONTACT_PENDING_IN : i % 50 == 1 ? CONTACT_PENDING_OUT : CONTACT_TRUSTED;
    t.contacts.push_back(ContactEntry{.tag = tag, .online = i % 3 == 0, .state = kind});
    Conversation& c = app.chat.conversations[tag];
    c.last_ts = (i * 104729) % 100000;
    c.loaded = true;
    if (i % 5 == 0) c.unread = static_cast<std::uint32_t>(i % 14);
    if (i % 10 == 0) app.chat.chat_prefs[tag].archived = true;
    if (i % 17 == 0) app.chat.chat_prefs[tag].pinned = true;
  }
  app.chat.archived_expanded = true;
  frames.settle();
  std::size_t rows = 0;
  for (auto _ : state) {
    if (!t.my_tag) t.my_tag = "bench";
    frames.run_frame();
  }
  for (const KitItem& item : app.items.items()) rows += item.id.starts_with("chat.row.");
  state.counters["contacts"] = CONTACTS;
  state.counters["rows_drawn"] = static_cast<double>(rows);
}

// The program's own frames under the X server, the pointer moving over the list.
void BM_ContactsWindowFrameCpu(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::TempDir config("quarn-gui-config");
  quarn::testing::GuiOptions options;
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_GUI_SCENE"] = "contacts-many";
  options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(std::to_string(*w), width, height);
  if (!gui.wait_until([&] { return gui.items_text().find("chat.row.") != std::string::npos; }))
    return state.SkipWithError("the list did not show");
  if (!gui.shot()) return state.SkipWithError("no frame");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
  state.counters["contacts"] = CONTACTS;
  state.counters["budget_ms"] = 16.7;
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContactsPage)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContactsWindowFrameCpu)
    ->ArgNames({"w", "h"})
    ->Args({1280, 940})
    ->Args({900, 600})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
