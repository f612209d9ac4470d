// The status bar's cost per frame without a window: the whole frame update with the bar idle, with a
// connected session's full row (code to compare, path, usage line, three bonded links), and with the
// multiconnect panel open over eight bondable addresses, in one run so they compare on one machine.
// The goal is under 4 ms of processor time per frame.
//
// Then the real program under the test's X server (llvmpipe) hosting a file of QUARN_BENCH_BYTES
// (2 GiB) for `quarn recv` through a loopback hub, redrawn at the busy 150 ms pace while it sends,
// beside `quarn send` of the same file to `quarn recv` in the same run: each sender's processor time
// from /proc over the receiver's life, as a share of one core, with the file hashed on both sides
// before the receiver starts. The window's goal is under 10 % of one core above what the command
// line spends on the same bytes. Figures: bench/gui/figures.md.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/server_cpu.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

using namespace quarn::gui;

namespace {

void prepare(GuiApp& app) {
  app.security_level = quarn::SecurityProfile::Standard;
  app.show_start = false;
}

void connected(GuiApp& app) {
  app.transfer.with([](SessionStatus& s) {
    s.state = SESSION_CONNECTED;
    s.sas = "48219934";
    s.transport_kind = 1;
    s.ipv6 = true;
    s.links = {{"eth0", 4e7}, {"wlan0", 2e7}, {"wwan0", 1e7}};
  });
  app.transfer_page = PAGE_SEND;
  app.rate_meter.rate_ewma = 7e7;
  app.account_usage.plan = "straße";
  app.account_usage.storage_used = 5'000'000'000;
}

void bondable(GuiApp& app) {
  app.settings.multiconnect = true;
  app.interfaces.clear();
  for (int i = 0; i < 8; ++i) {
    quarn::NetInterface n;
    n.name = "eth" + std::to_string(i);
    n.ip = *quarn::IpAddress::parse("192.168.1." + std::to_string(10 + i));
    n.reachable = true;
    app.interfaces.push_back(n);
  }
  app.settings.selected_ifaces = std::vector<std::string>{"192.168.1.10", "192.168.1.11"};
}

void BM_IdleBar(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  prepare(frames.app());
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

void BM_ConnectedBar(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  prepare(frames.app());
  connected(frames.app());
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

void BM_OpenPanel(benchmark::State& state) {
  testing::GuiFrames frames({static_cast<float>(state.range(0)), static_cast<float>(state.range(1))});
  prepare(frames.app());
  bondable(frames.app());
  frames.settle();
  if (!frames.click("statusbar.meter")) state.SkipWithError("no meter");
  frames.settle();
  if (!frames.app().items.find("statusbar.mc_panel")) state.SkipWithError("the panel did not open");
  for (auto _ : state) frames.run_frame();
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : std::uint64_t{2} << 30;
}

// The offered file, written once for both rows.
const std::string& offered_file() {
  static quarn::testing::TempDir dir("quarn-bar-bench");
  static const std::string path = [] {
    const std::string p = dir.path() + "/src/big.bin";
    quarn::e2e::write_random_file(p, bench_bytes(), 11);
    return p;
  }();
  return path;
}

// A sender's processor time, read every 20 ms until stopped, so the last reading before it exits
// is kept.
class CpuWatch {
 public:
  explicit CpuWatch(pid_t pid) : pid_(pid), last_(quarn::bench::process_cpu_seconds(pid)), thread_([this] {
    while (!stop_.load()) {
      const double v = quarn::bench::process_cpu_seconds(pid_);
      if (v > 0) last_.store(v);
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~CpuWatch() { end(); }
  double now() const { return last_.load(); }
  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> last_{0};
  std::thread thread_;
};

struct ReceiveSpan {
  int exit = -1;
  double seconds = 0;
  double sender_cpu = 0;
  std::string err;
};

// `quarn recv` of `code`, timed from its start to its exit, with the sender's processor time over it.
ReceiveSpan receive_beside(quarn::e2e::Hub& hub, const std::string& code, CpuWatch& sender) {
  quarn::testing::TempDir out("quarn-bar-bench-out");
  quarn::e2e::Peer receiver;
  const double cpu0 = sender.now();
  const auto start = Clock::now();
  auto recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--out", out.path(), "--code", code});
  ReceiveSpan r;
  r.exit = recv.wait(1800s);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.sender_cpu = sender.now() - cpu0;
  r.err = recv.err();
  std::error_code ec;
  if (r.exit == 0 && std::filesystem::file_size(out.path() + "/big.bin", ec) != bench_bytes()) r.exit = -2;
  return r;
}

void report(benchmark::State& state, const ReceiveSpan& r) {
  state.counters["MB_per_s"] = static_cast<double>(bench_bytes()) / 1e6 / std::max(r.seconds, 1e-6);
  state.counters["total_s"] = r.seconds;
  state.counters["sender_cpu_s"] = r.sender_cpu;
  state.counters["sender_core_pct"] = 100 * r.sender_cpu / std::max(r.seconds, 1e-6);
  state.SetIterationTime(r.seconds);
}

// The window hosting the file: opened with it, "Send and copy code" clicked, then received.
void BM_WindowHostingToCli(benchmark::State& state) {
  const std::string& file = offered_file();
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    if (!hub.ok()) return state.SkipWithError("no hub");
    quarn::testing::XvfbDisplay x;
    if (!x.ok()) return state.SkipWithError(x.error().c_str());
    quarn::testing::TempDir config("quarn-bar-bench-config");
    std::ofstream(config.path() + "/gui_settings.json")
        << R"({"signal":")" << hub.url() << R"(","security_profile":"standard"})";
    quarn::testing::GuiOptions options;
    options.args = {file};
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
    options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
    quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    if (!w) return state.SkipWithError("no window");
    std::optional<quarn::testing::ShownItem> send;
    if (!gui.wait_until([&] {
          send = gui.item("host.send_copy");
          return send && send->enabled;
        }, 600s))
      return state.SkipWithError("the file was never listed");
    x.click(*w, send->centre());
    const auto code = gui.copied_room_code();
    if (!code) return state.SkipWithError("no code");
    // The window offers the file while it still hashes it (its list shows "hashing…" and a
    // spinner that draws every frame); quarn send hashes before it joins the room. Both are
    // measured with the file hashed.
    if (!gui.wait_until([&] { return gui.items_text().find("hashing") == std::string::npos; }, 600s))
      return state.SkipWithError("the file was never hashed");
    if (!hub.proc().wait_for_err("\"role\":\"sender\"", 120s)) return state.SkipWithError("the window never hosted");
    // The pointer leaves the window, so only the busy repaint draws frames.
    x.run({"xdotool", "mousemove", "1900", "1190"});
    CpuWatch cpu(gui.pid());
    const long frames0 = gui.frame_number().value_or(0);
    const ReceiveSpan r = receive_beside(hub, *code, cpu);
    const long frames = gui.frame_number().value_or(0) - frames0;
    cpu.end();
    if (r.exit != 0) return state.SkipWithError(("transfer failed: " + r.err).c_str());
    report(state, r);
    state.counters["frames_per_s"] = static_cast<double>(frames) / std::max(r.seconds, 1e-6);
    gui.request_close();
    gui.wait_exit();
  }
}

void BM_CliSendToCli(benchmark::State& state) {
  const std::string& file = offered_file();
  for (auto _ : state) {
    quarn::e2e::Hub hub;
    if (!hub.ok()) return state.SkipWithError("no hub");
    const std::string code = quarn::e2e::fresh_code();
    quarn::e2e::Peer sender;
    auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, "--wait", "600", file});
    if (!hub.proc().wait_for_err("\"role\":\"sender\"", 600s)) return state.SkipWithError(send.err().c_str());
    CpuWatch cpu(send.pid());
    const ReceiveSpan r = receive_beside(hub, code, cpu);
    cpu.end();
    send.wait(120s);
    if (r.exit != 0) return state.SkipWithError(("transfer failed: " + r.err + send.err()).c_str());
    report(state, r);
  }
}

}  // namespace

BENCHMARK(BM_WindowHostingToCli)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CliSendToCli)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleBar)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectedBar)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenPanel)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
