// The status bar's cost per frame without a window: the whole frame update with the bar idle, with a
// connected session's full row (code to compare, path, usage line, three bonded links), and with the
// multiconnect panel open over eight bondable addresses, in one run so they compare on one machine.
// The goal is under 4 ms of processor time per frame.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/gui/gui_frames.hpp"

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

}  // namespace

BENCHMARK(BM_IdleBar)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectedBar)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenPanel)->Args({1280, 940})->Args({900, 600})->Unit(benchmark::kMicrosecond);
