// The Send page's panel while it hosts a fan-out: the send list (clipped) under the status line with
// a block of 100 receivers, beside the empty frame in the same run. Headless frames (goal under 4 ms
// of processor time per frame) with the catalog at its 4,096-entry cap and with 10,000 entries put
// in past it; and the real program under llvmpipe at two window sizes (goal under the 16.7 ms frame
// budget) hosting a 4,096-file folder to 100 `quarn recv` through a loopback hub, since the catalog
// takes no more. Figures: bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/hash_pool.hpp"
#include "agent/report/progress.hpp"
#include "bench/gui_frame_cpu.hpp"
#include "bench/server_cpu.hpp"
#include "gui/pages/switch_page.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

using namespace quarn::gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int FILES = static_cast<int>(quarn::MAX_CATALOG_ENTRIES);
constexpr int RECEIVERS = 100;
constexpr std::size_t FILE_BYTES = 64;

// 4,096 small files in 64 folders of 64, made once for the run.
const fs::path& folder() {
  static quarn::testing::TempDir dir("quarn-panel-bench");
  static const fs::path root = [] {
    const fs::path r = fs::path(dir.path()) / "offer";
    const std::string body(FILE_BYTES, 'p');
    for (int d = 0; d < FILES / 64; ++d) {
      fs::create_directories(r / ("d" + std::to_string(d)));
      for (int f = 0; f < 64; ++f)
        std::ofstream(r / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin"), std::ios::binary) << body;
    }
    return r;
  }();
  return root;
}

void BM_HeadlessEmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  frames.app().security_level = quarn::SecurityProfile::Standard;
  frames.app().show_start = false;
  frames.app().page = PAGE_CONNECTIONS;  // a page the panel draws nothing on
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// A fan-out host on the Send page: the folder's 4,096 entries hashed into the send catalog (then,
// for a longer list than the catalog takes, its hashed entries again under new keys up to
// range(2)), and 100 receivers in mixed states (idle, moving, every tenth relayed).
void BM_HeadlessSendPanel(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  switch_page(app, PAGE_SEND);
  app.transfer_page = PAGE_SEND;
  app.settings.allow_fanout = true;
  auto added = quarn::build_send_catalog(*app.send_catalog, folder());
  if (!added) return state.SkipWithError(added.error().message.c_str());
  if (auto hashed = quarn::run_hash_pool(app.send_catalog, std::move(added->jobs)); !hashed)
    return state.SkipWithError(hashed.error().message.c_str());
  const auto entries = static_cast<std::size_t>(state.range(2));
  {
    quarn::SharedCatalog& catalog = *app.send_catalog;
    std::lock_guard lock(catalog.entries_mutex);
    for (std::size_t i = catalog.catalog_entries.size(); i < entries; ++i) {
      auto copy = std::get<quarn::HashedEntry>(catalog.catalog_entries[i % FILES]);
      copy.key = catalog.next_key++;
      catalog.catalog_entries.emplace_back(std::move(copy));
    }
  }
  app.send_catalog->change_signal.bump();
  if (quarn::catalog_snapshot(*app.send_catalog).size() != entries) return state.SkipWithError("the catalog is short");
  app.transfer.with([](SessionStatus& s) {
    s.state = SESSION_CONNECTED;
    for (int i = 0; i < RECEIVERS; ++i) {
      ReceiverRow row;
      row.tag = "lobby#" + std::to_string(0x3fa9c200 + i * 7919);
      row.sas = "K" + std::to_string(1000000 + i * 37);
      row.relayed = i % 10 == 3;
      row.progress = std::make_shared<quarn::ProgressMeter>();
      if (i % 4 != 0) {
        row.progress->total_bytes = FILES * FILE_BYTES;
        row.progress->done_bytes = (FILES * FILE_BYTES) * static_cast<std::uint64_t>(i) / RECEIVERS;
        row.rate = 1'000'000.0 + i * 12'345.0;
      }
      s.receivers.push_back(std::move(row));
    }
  });
  frames.settle();
  if (!app.items.find("status.receiver." + std::to_string(RECEIVERS - 1)))
    return state.SkipWithError("the receivers block is not drawn");
  state.counters["entries"] = static_cast<double>(entries);
  for (auto _ : state) frames.run_frame();
}

std::string items_text(const quarn::testing::GuiProc& gui) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The centre of an enabled item of the last frame by its id.
std::optional<std::pair<int, int>> enabled_item_centre(const quarn::testing::GuiProc& gui, const std::string& id) {
  const std::string text = items_text(gui);
  const std::regex item("\\{\"id\":\"" + std::regex_replace(id, std::regex("[.]"), "\\.") +
                        "\",\"key\":\"[^\"]*\",\"label\":\"(?:[^\"\\\\]|\\\\.)*\",\"rect\":\\[([-0-9.e]+),([-0-9.e]+),"
                        "([-0-9.e]+),([-0-9.e]+)\\],\"enabled\":true");
  std::smatch m;
  if (!std::regex_search(text, m, item)) return std::nullopt;
  return std::pair{static_cast<int>(std::stod(m[1]) + std::stod(m[3]) / 2),
                   static_cast<int>(std::stod(m[2]) + std::stod(m[4]) / 2)};
}

// The program opened with the folder on a loopback hub, fan-out allowed, hosting it; 100 `quarn
// recv --files 0` joined and finished (each takes one entry), so the block holds 100 rows and no
// receiver session still runs while frames are measured. Made once for both window sizes.
struct HostedPanel {
  std::unique_ptr<quarn::hub::testing::HubChild> hub;
  quarn::testing::TempDir config{"quarn-panel-bench-config"};
  quarn::testing::TempDir peers{"quarn-panel-bench-peers"};
  std::unique_ptr<quarn::testing::XvfbDisplay> x;
  std::unique_ptr<quarn::testing::GuiProc> gui;
  unsigned long window = 0;
  std::string error;
  int receivers_ok = 0;

  HostedPanel() {
    hub = std::make_unique<quarn::hub::testing::HubChild>(std::vector<std::string>{"-addr", "127.0.0.1:0"});
    const auto port = quarn::hub::testing::banner_port(hub->wait_for_err("quarn-signal listening on ")).value_or(0);
    if (port == 0) {
      error = "no hub";
      return;
    }
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    std::ofstream(config.path() + "/gui_settings.json")
        << R"({"signal":")" << url << R"(","security_profile":"standard","allow_fanout":true})";
    x = std::make_unique<quarn::testing::XvfbDisplay>();
    if (!x->ok()) {
      error = x->error();
      return;
    }
    quarn::testing::GuiOptions options;
    options.args = {folder().string()};
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
    options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
    gui = std::make_unique<quarn::testing::GuiProc>(quarn::testing::program_path("quarn_gui"), *x, options);
    const auto w = gui->window();
    if (!w) {
      error = "no window";
      return;
    }
    window = *w;
    std::optional<std::pair<int, int>> send;
    if (!gui->wait_until([&] {
          send = enabled_item_centre(*gui, "host.send_copy");
          return send && items_text(*gui).find(std::to_string(FILES) + " file(s)") != std::string::npos;
        }, 300s)) {
      error = "the list never filled";
      return;
    }
    x->run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(send->first),
            std::to_string(send->second), "click", "1"});
    const auto copied = gui->copied_room_code();
    if (!copied) {
      error = "no code";
      return;
    }
    const std::string code = *copied;
    // Ten at a time, each with a home of its own.
    for (int wave = 0; wave < RECEIVERS / 10; ++wave) {
      std::vector<std::future<quarn::testing::CommandResult>> running;
      for (int i = wave * 10; i < (wave + 1) * 10; ++i) {
        const std::string home = peers.path() + "/r" + std::to_string(i);
        fs::create_directories(home + "/out");
        const std::map<std::string, std::string> env = {
            {"HOME", home}, {"QUARN_CONFIG_ROOT", home + "/config"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
        const std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code", code,
                                               "--out", home + "/out", "--files", "0"};
        running.push_back(std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 300s); }));
      }
      for (auto& r : running) receivers_ok += r.get().exit_code == 0 ? 1 : 0;
    }
    if (!gui->wait_until([&] {
          return items_text(*gui).find("\"status.receiver." + std::to_string(RECEIVERS - 1) + "\"") != std::string::npos;
        }, 120s)) {
      error = "the block never reached 100 rows";
      return;
    }
    x->run({"xdotool", "mousemove", "1900", "1190"});
  }
};

HostedPanel& hosted_panel() {
  static HostedPanel panel;
  return panel;
}

// Pointer moves over the window draw frames; the program's CPU over them is divided by their count.
void measure_frames(benchmark::State& state, quarn::testing::GuiProc& gui, const quarn::testing::XvfbDisplay& x,
                    unsigned long window) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  x.resize(window, width, height);
  if (!gui.wait_until([&] {
        const auto shot = gui.shot();
        return shot && shot->width == width && shot->height == height;
      }))
    return state.SkipWithError("no resize");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
}

// The program opened on the Storages page, which the panel leaves empty.
void BM_LlvmpipeEmptyPage(benchmark::State& state) {
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  options.env["QUARN_GUI_PAGE"] = "storages";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  measure_frames(state, gui, x, *w);
}

void BM_LlvmpipeSendPanel(benchmark::State& state) {
  HostedPanel& panel = hosted_panel();
  if (!panel.error.empty()) return state.SkipWithError(panel.error.c_str());
  state.counters["receivers_exit_0"] = panel.receivers_ok;
  measure_frames(state, *panel.gui, *panel.x, panel.window);
}

}  // namespace

BENCHMARK(BM_HeadlessEmptyFrame)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadlessSendPanel)
    ->Args({1280, 940, FILES})
    ->Args({900, 600, FILES})
    ->Args({1280, 940, 10'000})
    ->Args({900, 600, 10'000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LlvmpipeEmptyPage)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlvmpipeSendPanel)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
