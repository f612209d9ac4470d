// The desktop window under Xvfb with software GL: start to the first frame (and to the return of
// its swap), what an idle window costs (frames drawn and CPU over a minute, from /proc), signed out
// and signed in to the hub program, and its resident size after the start, with a cloud folder of
// 10,000 entries shown and with 1,000 transfer rows. Figures and the machine they came from:
// bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/cloud_folder_hub.hpp"
#include "bench/gui_frame_cpu.hpp"
#include "bench/server_cpu.hpp"
#include "bench/peak_rss.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"

namespace {

using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::XvfbDisplay;

// From the program's start to its first frame read back (a shot asked for before it starts is
// served by the first frame, just before its swap), and the resident size then.
void BM_StartToFirstFrame(benchmark::State& state) {
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  double rss = 0, to_swap_ms = 0;
  for (auto _ : state) {
    quarn::testing::TempDir debug;
    std::ofstream(debug.path() + "/shot") << "first.png";
    std::ofstream(debug.path() + "/frame_times");
    GuiOptions options;
    options.env["QUARN_GUI_DEBUG_DIR"] = debug.path();
    const auto t0 = std::chrono::steady_clock::now();
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const std::string first = debug.path() + "/first.png";
    if (!gui.wait_until([&] { return std::filesystem::exists(first); })) return state.SkipWithError("no first frame");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The first frame's line says when its swap returned, on the clock t0 was read from.
    std::vector<quarn::testing::FrameTime> times;
    if (!gui.wait_until([&] { return !(times = quarn::testing::read_frame_times(debug.path())).empty(); }))
      return state.SkipWithError("no first swap");
    to_swap_ms += (times.front().swapped_us - static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   t0.time_since_epoch()).count())) / 1000.0;
    rss = quarn::bench::status_mib("VmRSS:", std::to_string(gui.pid()));
  }
  state.counters["rss_mib"] = rss;
  state.counters["to_first_swap_ms_mean"] = to_swap_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstFrame)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The settled window left alone for 60 s: the frames it drew, its share of a core and its resident
// size as the row's counters, the minute as the iteration's time; its CPU seconds returned.
double idle_minute(GuiProc& gui, benchmark::State& state) {
  const long frames0 = gui.frame_number().value_or(-1);
  const double cpu0 = quarn::bench::process_cpu_seconds(gui.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_s = quarn::bench::process_cpu_seconds(gui.pid()) - cpu0;
  state.counters["frames"] = static_cast<double>(gui.frame_number().value_or(-1) - frames0);
  state.counters["cpu_pct_of_core"] = 100.0 * cpu_s / wall;
  state.counters["rss_mib"] = quarn::bench::status_mib("VmRSS:", std::to_string(gui.pid()));
  state.SetIterationTime(wall);
  return cpu_s;
}

// An idle window with the mouse outside it: frames drawn and the CPU it takes over 60 s.
void BM_IdleMinute(benchmark::State& state) {
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  for (auto _ : state) {
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
    if (!gui.shot()) return state.SkipWithError("no frame");
    x.run({"xdotool", "mousemove", "1900", "1190"});
    // Settled: the frames that answer the start and the shot are drawn.
    if (!gui.shot()) return state.SkipWithError("no frame");
    idle_minute(gui, state);
  }
}
BENCHMARK(BM_IdleMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same minute signed in to the hub program (PostgreSQL, the stub provider's premium account,
// `quarn login --device` into the window's own HOME and keyring): its watchers run as they do for
// a person, nothing is transferred.
void BM_IdleMinuteSignedIn(benchmark::State& state) {
  quarn::bench::FolderHub hub;
  if (!hub.start(state)) return;
  quarn::testing::KeyringSession keyring;
  if (!keyring.ok()) return state.SkipWithError(keyring.error().c_str());
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  quarn::testing::TempDir dir("quarn-idle-bench");
  const std::string home = dir.path() + "/home";
  std::filesystem::create_directories(home);
  const std::map<std::string, std::string> env{{"HOME", home},
                                               {"XDG_CONFIG_HOME", home + "/.config"},
                                               {"XDG_DATA_HOME", home + "/.local/share"},
                                               {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                               {"QUARN_OIDC_ISSUER", hub.issuer},
                                               {"QUARN_OIDC_CLIENT_ID", "quarn-native"},
                                               {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  const std::string quarn = quarn::testing::program_path("quarn");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{quarn, "login", "--device", "--signal", hub.signal_url()},
        std::vector<std::string>{quarn, "config", "set", "signal", hub.signal_url()},
        std::vector<std::string>{quarn, "config", "set", "security_profile", "standard"}}) {
    const auto ran = quarn::testing::run_command(args, env, std::chrono::minutes(2));
    if (ran.exit_code != 0) return state.SkipWithError((args[1] + ": " + ran.output).c_str());
  }
  for (auto _ : state) {
    GuiOptions options;
    options.home = home;
    options.bus_address = keyring.bus_address();
    options.security_level = std::nullopt;
    options.env = {{"QUARN_OIDC_ISSUER", hub.issuer}, {"QUARN_OIDC_CLIENT_ID", "quarn-native"},
                   {"QUARN_STUN_URL", "stun:127.0.0.1:9"}, {"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}};
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    if (!gui.wait_until([&] { return gui.item("sidebar.avatar").has_value(); }, std::chrono::minutes(2)))
      return state.SkipWithError(("not signed in: " + gui.items_text().substr(0, 2000)).c_str());
    x.run({"xdotool", "mousemove", "1900", "1190"});
    // Settled: the frames of the start, the sign-in's first answers and the shot are drawn.
    for (int i = 0; i < 2; ++i)
      if (!gui.shot()) return state.SkipWithError("no frame");
    const double cpu_s = idle_minute(gui, state);
    state.counters["cpu_s"] = cpu_s;
  }
}
BENCHMARK(BM_IdleMinuteSignedIn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The resident size of the real program: the scene of a cloud folder of 10,000 entries (1,000
// selected) or of the activity page's 1,000 transfer rows over a Receive session of 4,096 files,
// once the page shows; its peak beside it.
void BM_ResidentWithRows(benchmark::State& state) {
  const bool transfers = state.range(0) == 1;
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  for (auto _ : state) {
    GuiOptions options;
    options.env["QUARN_GUI_SCENE"] = transfers ? "activity-many" : "cloud-many";
    options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
    const std::string mark = transfers ? "client.disconnect" : "row:holiday-00001.jpg";
    if (!gui.wait_until([&] { return gui.item(mark).has_value(); }))
      return state.SkipWithError("the page did not show");
    if (!gui.shot()) return state.SkipWithError("no frame");
    state.counters["rss_mib"] = quarn::bench::status_mib("VmRSS:", std::to_string(gui.pid()));
    state.counters["peak_rss_mib"] = quarn::bench::status_mib("VmHWM:", std::to_string(gui.pid()));
    state.counters["goal_mib"] = 200;
  }
}
BENCHMARK(BM_ResidentWithRows)->ArgName("transfers")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The processor time of one frame under llvmpipe at a window size: pointer moves over the window
// draw frames (a move and the frame after it that settles the toolkit), and the program's CPU over those frames is divided by
// their count. The frame is the program's as it stands (its panels, no list).
void BM_FrameCpu(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  XvfbDisplay x;
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  GuiOptions options;
  options.frame_times = true;
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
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
BENCHMARK(BM_FrameCpu)->Args({1280, 940})->Args({900, 600})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
