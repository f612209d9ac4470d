// The speed-test page of the real program under a private X server, running a test against the
// project's hub on loopback: the live gauge while the download runs (its hub in the accent colour)
// and the finished result (each value arc ending at its needle's angle, the track beyond it), light
// and dark at two window sizes; the controls card against goldens kept in the tree
// (scripts/update_gui_goldens writes them anew; the measured figures differ run to run).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "gui/pages/speedtest/speed_gauge.hpp"
#include "gui/widgets/palette.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PngImage;
using quarn::testing::PrivateBus;
using quarn::testing::ShownItem;
using quarn::testing::XvfbDisplay;

// A rate text of the page ("12.34 Gbps", "950 Mbps") in bytes per second; none for another form.
std::optional<double> rate_of(const std::string& text) {
  double v = 0;
  char unit[8] = {};
  if (std::sscanf(text.c_str(), "%lf %7s", &v, unit) != 2) return std::nullopt;
  if (std::string(unit) == "Gbps") return v * 1e9 / 8;
  if (std::string(unit) == "Mbps") return v * 1e6 / 8;
  return std::nullopt;
}

bool near_colour(const std::array<int, 4>& got, Rgba want, int within = 40) {
  return std::abs(got[0] - want.r) <= within && std::abs(got[1] - want.g) <= within && std::abs(got[2] - want.b) <= within;
}

// The pixel at `radius_s` (in the dial's own points) from the dial's centre at the angle of `t`.
std::array<int, 4> dial_pixel(const PngImage& shot, const ShownItem& dial, float t, float radius_s) {
  const float s = dial.width / 300;
  const float cx = dial.x + dial.width / 2, cy = dial.y + 130 * s;
  const float theta = gauge_angle(t);
  return shot.at(static_cast<int>(std::lround(cx + radius_s * s * std::cos(theta))),
                 static_cast<int>(std::lround(cy - radius_s * s * std::sin(theta))));
}

// Paints the items' rectangles black in the shot: the server's address names the hub's port.
void mask_items(const GuiProc& gui, const std::string& shot_name, const std::vector<std::string>& ids) {
  std::vector<std::string> argv = {"convert", gui.debug_dir() + "/" + shot_name, "-fill", "black"};
  for (const std::string& id : ids) {
    const auto i = gui.item(id);
    ASSERT_TRUE(i) << id;
    argv.insert(argv.end(), {"-draw", fmt::format("rectangle {},{} {},{}", static_cast<int>(i->x) - 1,
                                                  static_cast<int>(i->y) - 1, static_cast<int>(i->x + i->width) + 1,
                                                  static_cast<int>(i->y + i->height) + 1)});
  }
  argv.push_back(gui.debug_dir() + "/" + shot_name);
  const auto masked = quarn::testing::run_command(argv);
  ASSERT_EQ(masked.exit_code, 0) << masked.output;
}

TEST(SpeedtestLook, RunningAndFinishedPages) {
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                                        {"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                                                        {"QUARN_SPEEDTEST_DAILY_BYTES", "1000000000000000"}});
  const std::string ready = hub.wait_for_err("speedtest TCP listener on");
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on"));
  ASSERT_TRUE(port) << ready;
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  struct Case {
    const char* theme;
    unsigned scheme;
    int width, height;
  };
  for (const Case& c : {Case{"light", 2, 1280, 940}, Case{"dark", 1, 1280, 940}, Case{"light", 2, 900, 600},
                        Case{"dark", 1, 900, 600}}) {
    const std::string suffix = fmt::format("{}_{}x{}.png", c.theme, c.width, c.height);
    SCOPED_TRACE(suffix);
    const Palette& palette = palette_for(c.scheme == 1);
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    quarn::testing::TempDir config("quarn-gui-config");
    std::ofstream(config.path() + "/gui_settings.json")
        << fmt::format(R"({{"speedtest_server":"http://127.0.0.1:{}","speedtest_secs":3,"speedtest_transport":"quic"}})",
                       *port);
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_GUI_PAGE"] = "speedtest";
    options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
    options.env["QUARN_IP_ECHO_URL"] = fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port());
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    const std::string win = std::to_string(*w);
    ASSERT_TRUE(x.resize(win, c.width, c.height));
    std::optional<ShownItem> start;
    ASSERT_TRUE(gui.wait_until([&] { return (start = gui.item("speedtest.start")).has_value(); })) << gui.log();

    // The controls card, idle, before any run.
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const std::string idle = "speedtest_idle_" + suffix;
    ASSERT_TRUE(quarn::testing::steady_shot(gui, idle, c.width, c.height)) << gui.log();
    mask_items(gui, idle, {"speedtest.server_menu", "speedtest.server_url"});
    EXPECT_EQ(quarn::testing::golden_mismatch(gui.debug_dir() + "/" + idle, goldens, idle), "");

    // Running: the live gauge with its needle in the accent colour.
    start = gui.item("speedtest.start");
    ASSERT_TRUE(start);
    ASSERT_TRUE(x.click(win, start->centre()));
    ASSERT_TRUE(gui.wait_until([&] { return gui.items_text().find("Downloading") != std::string::npos; }))
        << gui.log() << gui.items_text();
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const auto running = gui.shot("speedtest_running_" + suffix);
    ASSERT_TRUE(running) << gui.log();
    const auto live = gui.item("speedtest.live_gauge");
    ASSERT_TRUE(live);
    EXPECT_TRUE(near_colour(dial_pixel(*running, *live, 0, 5), palette.selection_bg)) << "the needle's hub";
    EXPECT_NE(gui.item("speedtest.stop"), std::nullopt);

    // Finished: both result gauges on one scale, each arc up to its rate.
    std::optional<ShownItem> down, up;
    ASSERT_TRUE(gui.wait_until(
        [&] { return (down = gui.item("speedtest.download_gauge")) && (up = gui.item("speedtest.upload_gauge")); },
        std::chrono::seconds(90)))
        << gui.log();
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const std::string done_name = "speedtest_done_" + suffix;
    const auto done = quarn::testing::steady_shot(gui, done_name, c.width, c.height);
    ASSERT_TRUE(done) << gui.log();
    down = gui.item("speedtest.download_gauge");
    up = gui.item("speedtest.upload_gauge");
    ASSERT_TRUE(down && up);
    const auto down_bps = rate_of(down->label), up_bps = rate_of(up->label);
    ASSERT_TRUE(down_bps && up_bps) << down->label << " " << up->label;
    const float full = static_cast<float>(gauge_full_scale(std::max(*down_bps, *up_bps), false));
    for (const auto& [dial, rate] : {std::pair{*down, *down_bps}, std::pair{*up, *up_bps}}) {
      SCOPED_TRACE(dial.label);
      const float t = gauge_fraction(rate, full, false);
      ASSERT_GT(t, 0.05f);
      ASSERT_LE(t, 1.0f);
      // Just before the needle, clear of the tick marks that cross the arc.
      float before = t - 0.03f;
      for (float back : {0.02f, 0.03f, 0.04f, 0.05f}) {
        bool clear = true;
        for (float v : {0.f, 1.f, 5.f, 10.f, 50.f, 100.f, 250.f, 500.f, 1000.f})
          clear = clear && std::abs(t - back - std::log(v + 1) / std::log(1001.0f)) > 0.012f;
        if (clear) {
          before = t - back;
          break;
        }
      }
      EXPECT_TRUE(near_colour(dial_pixel(*done, dial, before, 105), palette.selection_bg)) << "the arc up to the needle";
      // A rate near the scale's top leaves no track after the needle to look at.
      if (t + 0.05f < 1.0f)
        EXPECT_FALSE(near_colour(dial_pixel(*done, dial, t + 0.05f, 105), palette.selection_bg, 20)) << "the track after it";
      EXPECT_TRUE(near_colour(dial_pixel(*done, dial, t, 5), palette.text)) << "the needle's hub, not active";
    }
  }
}

}  // namespace
}  // namespace quarn::gui
