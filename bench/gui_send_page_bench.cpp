// The Send page's scan of a 4,096-file folder and the Receive page's list of 4,096 rows.
// Scan: the UI thread's stall in scan_send_catalog, the report reaching the frame (walk and plan
// check) and every entry hashed, beside the command line's walk of the same folder (check_send_paths,
// which `quarn send` runs before it shows a code) and the agent's catalog build and hash, in one run.
// Rows: headless frames of the Receive page with 4,096 offered rows (clipped), goal under 4 ms of
// processor time per frame; and the real program under llvmpipe at two window sizes, its Send page
// listing the 4,096 entries and its Receive page joined to `quarn send` of the folder, goal under
// the 16.7 ms frame budget. Figures: bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bench/gui_frame_cpu.hpp"
#include "bench/server_cpu.hpp"
#include "agent/catalog/catalog.hpp"
#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/offer_scan.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

using namespace quarn::gui;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 4096;
constexpr std::size_t FILE_BYTES = 16 * 1024;

// 4,096 files of 16 KiB in 64 folders of 64, made once for the run.
const fs::path& folder() {
  static quarn::testing::TempDir dir("quarn-send-bench");
  static const fs::path root = [] {
    const fs::path r = fs::path(dir.path()) / "offer";
    const std::string body(FILE_BYTES, 'q');
    for (int d = 0; d < 64; ++d) {
      fs::create_directories(r / ("d" + std::to_string(d)));
      for (int f = 0; f < 64; ++f)
        std::ofstream(r / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin"), std::ios::binary) << body;
    }
    return r;
  }();
  return root;
}

bool all_hashed(const quarn::SharedCatalog& catalog) {
  const auto views = quarn::catalog_snapshot(catalog);
  if (views.size() != FILES) return false;
  for (const auto& e : views)
    if (e.pending) return false;
  return true;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_GuiScanSendCatalog(benchmark::State& state) {
  const fs::path& root = folder();
  double stall = 0, report = 0, ready = 0;
  for (auto _ : state) {
    testing::GuiFrames frames;
    GuiApp& app = frames.app();
    const Clock::time_point t0 = Clock::now();
    scan_send_catalog(app, {root.string()});
    stall = ms_since(t0);
    while (app.scan_reports.with([](const std::vector<ScanReport>& r) { return r.empty(); }))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    report = ms_since(t0);
    for (std::uint64_t seen = app.send_catalog->change_signal.value(); !all_hashed(*app.send_catalog);
         seen = app.send_catalog->change_signal.value())
      app.send_catalog->change_signal.wait_change(seen, std::chrono::milliseconds(50));
    ready = ms_since(t0);
    state.SetIterationTime(ready / 1000.0);
  }
  state.counters["ui_stall_ms"] = stall;
  state.counters["report_ms"] = report;
  state.counters["ready_ms"] = ready;
}

void BM_CliWalk(benchmark::State& state) {
  const std::vector<fs::path> paths = {folder()};
  for (auto _ : state) {
    auto checked = quarn::check_send_paths(paths);
    if (!checked) return state.SkipWithError(checked.error().message.c_str());
  }
}

void BM_AgentBuildAndHash(benchmark::State& state) {
  const fs::path& root = folder();
  for (auto _ : state) {
    auto catalog = quarn::new_shared_catalog();
    auto added = quarn::build_send_catalog(*catalog, root);
    if (!added) return state.SkipWithError(added.error().message.c_str());
    (void)quarn::run_hash_pool(catalog, std::move(added->jobs));
  }
}

void BM_HeadlessReceiveRows(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  GuiApp& app = frames.app();
  app.security_level = quarn::SecurityProfile::Standard;
  switch_page(app, PAGE_RECEIVE);
  app.transfer_page = PAGE_RECEIVE;
  app.transfer.with([](SessionStatus& s) {
    s.state = SESSION_CONNECTED;
    for (int i = 0; i < FILES; ++i)
      s.files.push_back(FileRow{.name = "f" + std::to_string(i) + ".bin",
                                .size = FILE_BYTES,
                                .state = static_cast<std::uint8_t>(i % 4 == 1 ? 0 : i % 4),
                                .rel_path = "offer/d" + std::to_string(i / 64) + "/f" + std::to_string(i) + ".bin"});
  });
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// The program opened with the folder: its Send page lists the 4,096 entries; pointer moves draw
// frames, and its CPU over them is divided by their count.
void BM_LlvmpipeSendList(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  options.args = {folder().string()};
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(*w, width, height);
  if (!gui.wait_until([&] {
        std::ifstream in(gui.debug_dir() + "/items.json");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto shot = gui.shot();
        return shot && shot->width == width && text.find("4096 file(s)") != std::string::npos;
      }))
    return state.SkipWithError("the list never filled");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
}

// The program on the Receive page joined to `quarn send` of the folder through a loopback hub: the
// list shows the 4,096 offered rows; pointer moves draw frames, its CPU over them per frame.
void BM_LlvmpipeReceiveList(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  quarn::hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  const auto port = quarn::hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  if (port == 0) return state.SkipWithError("no hub");
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  quarn::testing::TempDir peer("quarn-send-bench-peer");
  quarn::testing::ChildProcess sender({quarn::testing::program_path("quarn"), "send", "--signal", url, "--code", code, "--wait", "300", "-y",
                                       folder().string()},
                                      peer.path() + "/sender.log",
                                      {{"HOME", peer.path()}, {"QUARN_CONFIG_ROOT", peer.path() + "/config"}});
  quarn::testing::TempDir config("quarn-send-bench-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":")" << url << R"(","security_profile":"standard"})";
  quarn::testing::XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::GuiOptions options;
  options.args = {"quarn://receive/" + code};
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  if (!w) return state.SkipWithError("no window");
  x.resize(*w, width, height);
  const auto items = [&] {
    std::ifstream in(gui.debug_dir() + "/items.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::smatch m;
  static const std::regex primary("\"id\":\"action.primary\"[^}]*\"rect\":\\[([-0-9.e]+),([-0-9.e]+),([-0-9.e]+),([-0-9.e]+)\\][^}]*\"enabled\":true");
  std::string text;
  if (!gui.wait_until([&] { return std::regex_search(text = items(), m, primary); }))
    return state.SkipWithError("no Receive button");
  const int bx = static_cast<int>(std::stod(m[1]) + std::stod(m[3]) / 2);
  const int by = static_cast<int>(std::stod(m[2]) + std::stod(m[4]) / 2);
  x.run({"xdotool", "mousemove", "--window", std::to_string(*w), std::to_string(bx), std::to_string(by), "click", "1"});
  if (!gui.wait_until([&] { return items().find("\"client.download.4095\"") != std::string::npos ||
                                   items().find("client.download_all") != std::string::npos; },
                      std::chrono::seconds(180)))
    return state.SkipWithError("the list never filled");
  quarn::bench::measure_pointer_frames(state, gui, x, width, height);
}

}  // namespace

BENCHMARK(BM_GuiScanSendCatalog)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentBuildAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadlessReceiveRows)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LlvmpipeSendList)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlvmpipeReceiveList)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
