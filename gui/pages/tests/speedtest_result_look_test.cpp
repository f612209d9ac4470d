// The speed-test page's result card on a kept bonded run (the gauges, the ping, the two ends'
// locations and a line per link under them, the run's detail line last) over the folding
// "Previous runs" section, and a finished peer speed test's window (the gauge beside the host's and
// the client's figures, one OK button under both) and the same window still waiting for a peer
// whose program is too old, under a private X server, light and dark at two
// window sizes, against goldens kept in the tree (scripts/update_gui_goldens writes them anew).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "gui/format/format.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::ShownItem;

TEST(SpeedtestResultLook, TheResultCardAndThePeerWindowMatchTheGoldens) {
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  quarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  struct Size {
    const char* theme;
    unsigned scheme;
    int width, height;
  };
  for (const Size& size : {Size{"light", 2, 1280, 940}, Size{"dark", 1, 1280, 940}, Size{"light", 2, 900, 600},
                           Size{"dark", 1, 900, 600}}) {
    for (const std::string scene : {"speedtest-result", "speedtest-peer", "speedtest-peer-old"}) {
      const bool peer = scene != "speedtest-result";
      std::string stem = scene;
      std::replace(stem.begin(), stem.end(), '-', '_');
      const std::string name = fmt::format("{}_{}_{}x{}.png", stem, size.theme, size.width, size.height);
      SCOPED_TRACE(name);
      FakePortal portal(bus.address(), size.scheme);
      ASSERT_TRUE(portal.ok());
      GuiOptions options;
      options.bus_address = bus.address();
      options.env["QUARN_GUI_SCENE"] = scene;
      if (!peer) options.env["QUARN_GUI_PAGE"] = "speedtest";
      options.env["TZ"] = "UTC";
      options.window_size = {size.width, size.height};
      GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
      const auto window = gui.window();
      ASSERT_TRUE(window) << gui.log();
      ASSERT_TRUE(x.resize(*window, size.width, size.height));
      const char* marker = peer ? "peer_speedtest.close" : "speedtest.upload_gauge";
      ASSERT_TRUE(gui.wait_until([&] { return gui.item(marker).has_value(); })) << gui.log();
      (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
      const auto shot = quarn::testing::steady_shot(gui, name, size.width, size.height);
      ASSERT_TRUE(shot) << gui.log();
      EXPECT_EQ(quarn::testing::golden_mismatch(gui.debug_dir() + "/" + name, goldens, name), "");
      const std::string texts = gui.items_text();
      if (peer) {
        const bool waiting = scene == "speedtest-peer-old";
        EXPECT_NE(texts.find("203.0.113.7  \u00b7 Berlin, DE"), std::string::npos) << texts;
        EXPECT_NE(texts.find("198.51.100.4  \u00b7 Lyon, FR"), std::string::npos) << texts;
        EXPECT_EQ(texts.find("The other side's quarn is too old") != std::string::npos, waiting) << texts;
        const auto close = gui.item("peer_speedtest.close");
        const auto gauge = gui.item("speedtest.peer_gauge");
        const auto grid = gui.item("peer_speedtest.endpoints");
        ASSERT_TRUE(close && gauge && grid);
        EXPECT_EQ(close->label, waiting ? "Cancel" : "OK");
        EXPECT_GE(close->y, gauge->y + gauge->height) << "under the gauge";
        EXPECT_GE(grid->x, gauge->x + gauge->width) << "the figures beside the gauge";
        EXPECT_LE(grid->x + grid->width, size.width) << "inside the window";
        continue;
      }
      // Under the gauges, in order: the ping, where each end is, a line per link; then the run.
      const std::string lines[] = {
          "Ping (RTT) 12.3 ms",
          "Berlin, DE \u2192 Frankfurt am Main, DE",
          "eth0   \u2193 " + format_rate(71'000'000) + "   \u2191 " + format_rate(30'100'000),
          "wlan0   \u2193 " + format_rate(47'400'000) + "   \u2191 " + format_rate(16'150'000),
          "Frankfurt \u00b7 QUIC \u00b7 2\u00d74 \u00b7 10 s \u00b7 ",
      };
      std::size_t at = texts.find("Upload");
      ASSERT_NE(at, std::string::npos) << texts;
      for (const std::string& line : lines) {
        const std::size_t next = texts.find(line, at);
        EXPECT_NE(next, std::string::npos) << line << "\n" << texts;
        if (next != std::string::npos) at = next;
      }
      const auto down = gui.item("speedtest.download_gauge"), up = gui.item("speedtest.upload_gauge");
      const auto section = gui.item("speedtest.history");
      ASSERT_TRUE(down && up && section);
      EXPECT_NEAR(down->y, up->y, 1) << "the two gauges side by side";
      EXPECT_GT(section->y, down->y + down->height) << "the history below the result";
    }
  }
}

}  // namespace
}  // namespace quarn::gui
