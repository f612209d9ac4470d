// The speed-test page's Hardware tab of the real program under a private X server, with a saved
// report whose write rate sank: the eight rows with their bars (a full bar in the accent colour, a
// ceiling's bar in the dimmed accent), the droop warning and the hint, light and dark, against
// goldens kept in the tree (scripts/update_gui_goldens writes them anew).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "gui/pages/speedtest/hw_bench.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PrivateBus;
using quarn::testing::XvfbDisplay;

bool close_to(const std::array<int, 4>& got, Rgba want, int within = 24) {
  return std::abs(got[0] - want.r) <= within && std::abs(got[1] - want.g) <= within && std::abs(got[2] - want.b) <= within;
}

TEST(HwBenchLook, TheRowsOfASavedReport) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Palette& palette = palette_for(dark);
    FakePortal portal(bus.address(), dark ? 1 : 2);
    ASSERT_TRUE(portal.ok());
    quarn::testing::TempDir config("quarn-gui-config");
    std::ofstream(config.path() + "/gui_settings.json")
        << R"({"hw_bench":{"when_ms":1700000000000,"mib":1024,"dir":"/tmp","disk":{"write_bps":1.2e9,)"
           R"("read_bps":3.0e9,"write_head_bps":1.6e9,"write_tail_bps":0.9e9,"rand_read_bps":4.0e8,)"
           R"("rand_read_iops":6100,"rand_write_bps":2.5e8,"rand_write_iops":3800},"hash_bps":2.4e9,)"
           R"("crypto_bps":1.9e9,"crypto_chacha_bps":1.1e9}})";
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_GUI_PAGE"] = "speedtest";
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    const std::string win = std::to_string(*w);
    ASSERT_TRUE(x.resize(win, 900, 600));
    std::optional<quarn::testing::ShownItem> tab;
    ASSERT_TRUE(gui.wait_until([&] { return (tab = gui.item("speedtest.tab_hardware")).has_value(); })) << gui.log();
    ASSERT_TRUE(x.click(win, tab->centre()));
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("bench.bar.7").has_value(); })) << gui.items_text();
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const std::string name = fmt::format("hw_bench_{}_900x600.png", dark ? "dark" : "light");
    const auto shot = quarn::testing::steady_shot(gui, name, 900, 600);
    ASSERT_TRUE(shot) << gui.log();
    EXPECT_EQ(quarn::testing::golden_mismatch(gui.debug_dir() + "/" + name, goldens, name), "");
    EXPECT_NE(gui.items_text().find("Write rate sank 44% during the run"), std::string::npos) << gui.items_text();
    EXPECT_TRUE(gui.item("bench.run")->enabled);
    // Row 1 (sequential read, 3.0 GB/s) is the scale: its bar is filled to its end; a ceiling's fill
    // is the accent at 0.45 over the bar's background.
    const auto full = gui.item("bench.fill.1"), bar = gui.item("bench.bar.1"), ceiling = gui.item("bench.fill.6");
    ASSERT_TRUE(full && bar && ceiling);
    EXPECT_NEAR(full->width, bar->width, 0.5);
    const auto px = [&](float fx, float fy) {
      return shot->at(static_cast<int>(std::lround(fx)), static_cast<int>(std::lround(fy)));
    };
    EXPECT_TRUE(close_to(px(full->x + full->width - 6, full->y + full->height / 2), palette.selection_bg))
        << "the end of the full bar";
    EXPECT_FALSE(close_to(px(ceiling->x + ceiling->width / 2, ceiling->y + ceiling->height / 2), palette.selection_bg))
        << "the ceiling is dimmed";
  }
}

}  // namespace
}  // namespace quarn::gui
