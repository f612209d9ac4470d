// The cloud page's listing on the UI thread: applying a 10,000-row listing with 1,000 rows
// selected (the selection is carried over by name), beside decoding the same reply off the UI
// thread, in one run so the two compare on one machine. The goal for the apply is under 4 ms; the
// resident size after it is held against 200 MiB.
//
// Then the files view drawn: headless frames (processor time per frame, goal 4 ms) of the folder of
// 10,000 rows with 1,000 selected while a drag of the selection is in progress, and with a row's
// menu open, beside the empty folder's frame; and the real program under this run's X server
// (llvmpipe), processor time per frame at 1280 × 940 and 900 × 600 against the 16.7 ms budget.
// The shares view is timed the same two ways in the same run: 1,000 links, every other one revoked
// and hidden while "Show revoked" is off, the list clipped to the rows on the screen. The speed-test
// window's headless frame with a result shown goes beside them.
//
// Last, a paste of 1,000 cut items into another folder against the hub program on PostgreSQL
// (signed in as a sign-in stores it, one server-side move request an item), beside `quarn cloud
// mv` moving the same items back, one process an item as a user scripting it would; requests per
// second of each, in one run. QUARN_BENCH_PASTE_ITEMS sets the count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <imgui.h>

#include "bench/gui_frame_cpu.hpp"
#include "bench/cloud_folder_hub.hpp"
#include "core/json.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_page.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "peak_rss.hpp"
#include "signal/records/listing.hpp"
#include "signal/records/share.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

using namespace quarn;
using namespace quarn::gui;

namespace {

constexpr std::size_t ROWS = 10'000;
constexpr std::size_t SELECTED = 1'000;

std::vector<records::Entry> listing_rows(std::size_t shift) {
  std::vector<records::Entry> rows;
  rows.reserve(ROWS);
  char name[64];
  for (std::size_t i = 0; i < ROWS; ++i) {
    // The next listing has the same names one place further on, as after an upload at the top.
    std::snprintf(name, sizeof name, "holiday-%05zu.jpg", (i + shift) % ROWS);
    rows.push_back({.name = name, .size = 1'000'000 + i, .is_dir = i % 50 == 0, .modified = 1'700'000'000});
  }
  return rows;
}

std::string listing_reply() {
  const std::vector<records::Entry> rows = listing_rows(1);
  return json::to_string(json::Value(records::listing_json(rows, "pictures")));
}

void BM_ApplyListingWithSelection(benchmark::State& state) {
  quarn::gui::testing::GuiFrames frames;
  GuiApp& app = frames.app();
  app.signal_url = "ws://127.0.0.1:9/ws";
  CloudTab& tab = app.cloud;
  tab.cwd = "pictures";
  tab.needs_reload = 0;
  const std::vector<records::Entry> shown = listing_rows(0), next = listing_rows(1);
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tab.entries = shown;
    tab.selection.clear();
    for (std::size_t i = 0; i < SELECTED; ++i) tab.selection.insert(i * (ROWS / SELECTED));
    tab.anchor = 10;
    tab.listing_busy = true;
    msg::Listing m{"pictures", tab.listing_seq, next};
    state.ResumeTiming();
    apply_cloud_message(tab, app, std::move(m));
    kept = tab.selection.size();
  }
  state.counters["selected_after"] = static_cast<double>(kept);
  state.counters["rss_mib"] = bench::status_mib("VmRSS:");
  state.counters["peak_rss_mib"] = bench::status_mib("VmHWM:");
  state.counters["rss_goal_mib"] = 200;
}

void BM_DecodeListingReply(benchmark::State& state) {
  const std::string reply = listing_reply();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto decoded = records::decode_listing_text(reply);
    rows = decoded ? decoded->size() : 0;
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

// --- The files view's frames ---

enum class ViewCase { Drag = 0, Menu = 1, Empty = 2, Shares = 3 };

constexpr std::size_t LINKS = 1'000;

std::vector<records::ShareInfo> many_links() {
  std::vector<records::ShareInfo> out;
  out.reserve(LINKS);
  char token[16];
  for (std::size_t i = 0; i < LINKS; ++i) {
    std::snprintf(token, sizeof token, "t%04zu", i);
    records::ShareInfo s;
    s.token = token;
    s.url = std::string("https://hub.example/storage/s/") + token;
    s.path = std::string("pictures/holiday-") + token + ".jpg";
    s.revoked = i % 2 == 1;
    s.has_password = i % 3 == 0;
    s.downloads = static_cast<std::int64_t>(i);
    if (i % 4 == 0) s.max_downloads = 5000;
    if (i % 5 == 0) s.expires_at = 1'900'000'000;
    out.push_back(std::move(s));
  }
  return out;
}

void draw_page(GuiApp& app) {
  app.items.clear();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::Begin("cloud-page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  (void)draw_cloud_tab(app.cloud, app, true);
  ImGui::End();
}

const KitItem* row_item(const GuiApp& app, const std::string& name) { return app.items.find("row:" + name); }

void BM_FilesViewFrame(benchmark::State& state) {
  const ViewCase what = static_cast<ViewCase>(state.range(0));
  quarn::gui::testing::GuiFrames frames(ScreenSize{static_cast<int>(state.range(1)), static_cast<int>(state.range(2))});
  GuiApp& app = frames.app();
  app.signal_url = "ws://127.0.0.1:9/ws";
  CloudTab& tab = app.cloud;
  tab.status_loaded = true;
  tab.needs_reload = 0;
  tab.cwd = "pictures";
  if (what == ViewCase::Shares) {
    tab.shares_view = true;
    tab.shares = many_links();
  } else if (what != ViewCase::Empty) {
    tab.entries = listing_rows(0);
    for (std::size_t i = 0; i < SELECTED; ++i) tab.selection.insert(i * (ROWS / SELECTED));
  }
  auto frame = [&] { frames.run_frame_with([](GuiApp& a, quarn::gui::Frame&) { draw_page(a); }); };
  frame();
  if (what == ViewCase::Shares && app.items.find("share-row:t0000") == nullptr)
    return state.SkipWithError("no link drawn");
  if (what == ViewCase::Drag || what == ViewCase::Menu) {
    // A selected row (the first) pressed and dragged, or right-clicked for its menu.
    const KitItem* row = row_item(app, tab.entries[0].name);
    if (row == nullptr) return state.SkipWithError("no row drawn");
    const float x = row->rect.x + row->rect.width / 3, y = row->rect.y + row->rect.height / 2;
    frames.move_mouse(x, y);
    frame();
    frames.mouse_button(true, what == ViewCase::Drag ? 0 : 1);
    frame();
    if (what == ViewCase::Drag) {
      for (int i = 1; i <= 4; ++i) {
        frames.move_mouse(x + 10.0f * i, y + 30.0f * i);
        frame();
      }
      if (dragged_items(tab) == nullptr) return state.SkipWithError("no drag");
    } else {
      frames.mouse_button(false, 1);
      frame();
      frame();
      if (app.items.find("common.delete") == nullptr) return state.SkipWithError("no menu");
    }
  }
  for (auto _ : state) frame();
  std::size_t rows = 0;
  for (const KitItem& item : app.items.items())
    if (item.id.starts_with("row:") || item.id.starts_with("share-row:")) ++rows;
  state.counters["rows_drawn"] = static_cast<double>(rows);
  state.counters["goal_ms"] = 4;
}

// The speed-test window over the files view, a result shown: three gauges on one full scale.
void BM_SpeedtestWindowFrame(benchmark::State& state) {
  quarn::gui::testing::GuiFrames frames(ScreenSize{1280, 940});
  GuiApp& app = frames.app();
  app.signal_url = "ws://127.0.0.1:9/ws";
  CloudTab& tab = app.cloud;
  tab.status_loaded = true;
  tab.needs_reload = 0;
  tab.entries = listing_rows(0);
  tab.speedtest_open = true;
  quarn::cloud::SpeedtestRecord r;
  r.mb = 32;
  r.parallel = 4;
  r.single_up_bps = 11.8e6;
  r.parallel_up_bps = 38.5e6;
  r.single_down_bps = 14.2e6;
  r.parallel_down_bps = 52.0e6;
  r.protocol = "HTTP/1.1";
  tab.speedtest_result = quarn::cloud::SpeedtestOutcome{r, {}};
  auto frame = [&] { frames.run_frame_with([](GuiApp& a, quarn::gui::Frame&) { draw_page(a); }); };
  frame();
  if (!app.items.find("common.ok")) return state.SkipWithError("no result drawn");
  for (auto _ : state) frame();
  state.counters["goal_ms"] = 4;
}

// The program's own frames under the X server: the scene of 10,000 rows with 1,000 selected (a row's
// menu open, or (3) none, so the pointer's hover changes the rows it passes), the empty folder, or
// the shares view of 1,000 links, with the pointer moving over it.
void BM_WindowFrameCpu(benchmark::State& state) {
  const bool menu = state.range(0) == 1;
  const bool many = menu || state.range(0) == 3;
  const bool shares = state.range(0) == 2;
  const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  options.env["QUARN_GUI_SCENE"] = shares ? "cloud-shares-many" : many ? "cloud-many" : "cloud-empty";
  options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  options.frame_times = true;
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  const std::string win = std::to_string(*w);
  x.resize(win, width, height);
  const std::string mark = shares ? "share-row:t0000" : many ? "row:holiday-00001.jpg" : "This folder is empty";
  if (!gui.wait_until([&] { return gui.items_text().find(mark) != std::string::npos || gui.item(mark); }))
    return state.SkipWithError("the page did not show");
  if (!gui.shot()) return state.SkipWithError("no frame");
  if (menu) {
    const auto at = gui.item_centre("row:holiday-00001.jpg");
    if (!at) return state.SkipWithError("no row");
    x.run({"xdotool", "mousemove", "--window", win, std::to_string(at->first), std::to_string(at->second), "click",
           "3"});
    if (!gui.wait_until([&] { return gui.item("common.delete").has_value(); }))
      return state.SkipWithError("no menu");
  }
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
  state.counters["budget_ms"] = 16.7;
}

// The headless window's clipboard (the frames have none of their own).
std::string& paste_clipboard_text() {
  static std::string text;
  return text;
}

void BM_PasteBesideCliMv(benchmark::State& state) {
  const char* count = std::getenv("QUARN_BENCH_PASTE_ITEMS");
  const std::size_t items = count ? std::strtoull(count, nullptr, 10) : 1'000;
  quarn::bench::FolderHub hub;
  if (!hub.start(state)) return;
  quarn::testing::KeyringSession keyring;
  if (!keyring.ok()) return state.SkipWithError(keyring.error().c_str());
  quarn::testing::TempDir home("quarn-paste-bench");
  const std::string config = home.path() + "/config";
  quarn::testing::ProcessEnv config_env("QUARN_CONFIG_ROOT", config.c_str());
  quarn::testing::ProcessEnv bus_env("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str());
  quarn::testing::ProcessEnv retry_env("QUARN_CLOUD_BUSY_RETRY_SECS", "0");
  if (!quarn::testing::store_sign_in(hub.token, hub.issuer)) return state.SkipWithError("the sign-in was not stored");
  // src/ holding the items, dst/ one folder of its own (the hub lists what the store holds).
  if (!hub.fill("src", items) || !hub.fill("dst/.keep", 1)) return state.SkipWithError("the store was not filled");
  const auto name = [](std::size_t i) { return fmt::format("{:05}.txt", i); };

  quarn::gui::testing::GuiFrames frames(ScreenSize{1280, 940});
  GuiApp& app = frames.app();
  app.signal_url = hub.signal_url();
  ImGuiIO& io = ImGui::GetIO();
  io.SetClipboardTextFn = [](void*, const char* text) { paste_clipboard_text() = text; };
  io.GetClipboardTextFn = [](void*) { return paste_clipboard_text().c_str(); };
  CloudTab& tab = app.cloud;
  auto frame = [&] { frames.run_frame_with([](GuiApp& a, quarn::gui::Frame&) { draw_page(a); }); };
  const auto settled = [&] { return tab.status_loaded && !tab.listing_busy && !tab.status_busy && tab.transfers.empty(); };
  const auto until = [&](const std::function<bool()>& done) {
    return quarn::gui::testing::frames_until_posted(app.repaint, frame, done, std::chrono::minutes(10));
  };
  const auto show = [&](const std::string& folder) {
    go_to(tab, app, folder);
    return until([&] { return settled() && tab.cwd == folder; });
  };
  if (!until(settled) || !show("src") || tab.entries.size() != items) return state.SkipWithError("src was not listed");

  double paste_s = 0, cli_s = 0;
  for (auto _ : state) {
    RowList rows;
    for (std::size_t i = 0; i < tab.entries.size(); ++i) rows.push_back(i);
    clip_selection(tab, app, rows, true);
    if (!show("dst")) return state.SkipWithError("dst was not listed");
    const auto started = std::chrono::steady_clock::now();
    paste_clipboard(tab, app);
    if (!until([&] { return settled() && tab.entries.size() == items + 1; }))
      return state.SkipWithError(("the paste did not finish: " + tab.error.value_or("-")).c_str());
    paste_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The same items moved back by the program, one run an item.
    const std::map<std::string, std::string> env{{"QUARN_CONFIG_ROOT", config},
                                                 {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                 {"HOME", home.path()},
                                                 {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
    const auto cli_started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < items; ++i) {
      const auto ran = quarn::testing::run_command({quarn::testing::program_path("quarn"), "cloud", "--signal", app.signal_url, "mv",
                                             "dst/" + name(i), "src/" + name(i)},
                                            env, std::chrono::seconds(60));
      if (ran.exit_code != 0) return state.SkipWithError(("quarn cloud mv failed: " + ran.output).c_str());
    }
    cli_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - cli_started).count();
    if (!show("src") || tab.entries.size() != items) return state.SkipWithError("the items are not back in src");
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["paste_s"] = paste_s;
  state.counters["paste_req_per_s"] = static_cast<double>(items) / paste_s;
  state.counters["cli_mv_s"] = cli_s;
  state.counters["cli_mv_req_per_s"] = static_cast<double>(items) / cli_s;
  state.counters["paste_vs_cli"] = cli_s / paste_s;
}

}  // namespace

BENCHMARK(BM_FilesViewFrame)
    ->ArgNames({"case", "w", "h"})
    ->Args({0, 1280, 940})
    ->Args({1, 1280, 940})
    ->Args({2, 1280, 940})
    ->Args({0, 900, 600})
    ->Args({1, 900, 600})
    ->Args({2, 900, 600})
    ->Args({3, 1280, 940})
    ->Args({3, 900, 600})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowFrameCpu)
    ->ArgNames({"many", "w", "h"})
    ->Args({1, 1280, 940})
    ->Args({0, 1280, 940})
    ->Args({1, 900, 600})
    ->Args({0, 900, 600})
    ->Args({2, 1280, 940})
    ->Args({2, 900, 600})
    ->Args({3, 1280, 940})
    ->Args({3, 900, 600})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeedtestWindowFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyListingWithSelection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeListingReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteBesideCliMv)->Iterations(1)->Unit(benchmark::kSecond);
