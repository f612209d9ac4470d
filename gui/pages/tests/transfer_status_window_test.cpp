// The status line of the real program under a private X server while it hosts a file for `quarn
// recv` through the project's hub: the progress bar at its item rectangle with pixel probes of its
// fill (and a link row's ink when the path has bonded subflows), and the file arriving whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PngImage;
using quarn::testing::TempDir;
using quarn::testing::XvfbDisplay;
using quarn::testing::ShownItem;


int line_percent_of(const std::string& label) {
  try {
    return std::stoi(label);
  } catch (...) {
    return -1;
  }
}

bool line_near_colour(const std::array<int, 4>& p, std::array<int, 3> c) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(p[i] - c[i]) > 8) return false;
  return true;
}

struct LineHub {
  hub::testing::HubChild child{std::vector<std::string>{"-addr", "127.0.0.1:0"}};
  std::uint16_t port = hub::testing::banner_port(child.wait_for_err("quarn-signal listening on ")).value_or(0);
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

TEST(TransferStatusWindow, HostingShowsTheProgressBar) {
  LineHub hub;
  ASSERT_NE(hub.port, 0);
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir dir{"quarn-gui-line"};
  TempDir peer{"quarn-gui-line-peer"};
  // 24 MiB at the 16 Mbit/s cap: about 12 s of transfer to look at.
  constexpr int MIB = 24;
  const fs::path file = fs::path(dir.path()) / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'q');
    for (int i = 0; i < MIB; ++i) out << block;
  }
  TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":")" << hub.url() << R"(","security_profile":"standard","bandwidth_mbps":16})";
  GuiOptions options;
  options.args = {file.string()};
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
  options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  std::optional<ShownItem> send;
  ASSERT_TRUE(gui.wait_until([&] {
    send = gui.item("host.send_copy");
    return send && send->enabled;
  }, 120s)) << gui.log();
  ASSERT_TRUE(x.click(*w, send->centre()));
  const auto copied = gui.copied_room_code();
  ASSERT_TRUE(copied) << gui.log();
  const std::string code = *copied;
  ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);

  const fs::path out = fs::path(dir.path()) / "out";
  fs::create_directories(out);
  const std::map<std::string, std::string> env = {{"HOME", peer.path()},
                                                  {"QUARN_CONFIG_ROOT", peer.path() + "/config"},
                                                  {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  auto received = std::async(std::launch::async, [&] {
    return quarn::testing::run_command({quarn::testing::program_path("quarn"), "recv", "--signal", hub.url(), "--code", code, "--out", out.string()},
                                       env, 240s);
  });

  // Mid-transfer: the bar between 10 and 80 %.
  std::optional<ShownItem> bar;
  ASSERT_TRUE(gui.wait_until([&] {
    bar = gui.item("status.progress_bar");
    const int p = bar ? line_percent_of(bar->label) : -1;
    return p >= 10 && p <= 80;
  }, 120s)) << gui.log() << gui.items_text();
  EXPECT_NEAR(bar->width, 420, 1);
  // A link row shows for each bonded subflow that moves data; a single loopback path may have none.
  const std::optional<ShownItem> link = gui.item("status.link.0");
  const std::optional<PngImage> shot = gui.shot("mid.png");
  ASSERT_TRUE(shot) << gui.log();
  // The light palette: the filled part in the selection colour, the rest in the field colour.
  const int cy = static_cast<int>(bar->y + bar->height / 2);
  const auto filled = shot->at(static_cast<int>(bar->x + bar->width * 0.05f), cy);
  const auto empty = shot->at(static_cast<int>(bar->x + bar->width * 0.95f), cy);
  EXPECT_TRUE(line_near_colour(filled, {0, 95, 184})) << filled[0] << "," << filled[1] << "," << filled[2];
  EXPECT_TRUE(line_near_colour(empty, {255, 255, 255})) << empty[0] << "," << empty[1] << "," << empty[2];
  // A link row carries ink: some pixel of its rectangle is darker than the window's fill.
  if (link) {
    bool ink = false;
    for (int px = static_cast<int>(link->x); px < static_cast<int>(link->x + link->width) && !ink; ++px)
      for (int py = static_cast<int>(link->y); py < static_cast<int>(link->y + link->height) && !ink; ++py)
        ink = shot->at(px, py)[0] < 128;
    EXPECT_TRUE(ink);
    EXPECT_GT(link->y, bar->y);
  }

  const auto result = received.get();
  const fs::path got = out / "big.bin";
  ASSERT_TRUE(fs::exists(got)) << result.output;
  EXPECT_EQ(fs::file_size(got), static_cast<std::uintmax_t>(MIB) << 20) << result.output;
  EXPECT_TRUE(gui.request_close());
  EXPECT_TRUE(gui.wait_exit());
}

}  // namespace
}  // namespace quarn::gui
