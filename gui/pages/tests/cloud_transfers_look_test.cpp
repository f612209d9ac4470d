// The Cloud page's transfer rows under a private X server: the real window with four running
// transfers (an upload halfway, one waiting for the hub, a download of unknown size, a job asked
// to stop) in both palettes at two sizes. The rows' times and spinners move, so the shots are
// looked at rather than held against goldens; the test checks what the rows say and that each
// row's Cancel sits inside the window, below the one before.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xdnd_source.hpp"
#include "tests/support/process.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PrivateBus;
using quarn::testing::XvfbDisplay;

TEST(CloudTransfersLook, RowsSayWhatEachTransferDoes) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct Scheme {
    const char* name;
    unsigned scheme;
  };
  for (const Scheme& p : {Scheme{"light", 2}, Scheme{"dark", 1}}) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions o;
    o.bus_address = bus.address();
    o.env["QUARN_GUI_SCENE"] = "cloud-transfers";
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, o);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    const std::string win = std::to_string(*w);
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("cancel:3").has_value(); })) << gui.log();
    for (const std::pair<int, int>& size : {std::pair{1280, 940}, std::pair{900, 600}}) {
      ASSERT_TRUE(x.resize(win, size.first, size.second));
      // The list measures itself the first frame it is drawn and keeps that height from the next:
      // the rows are read once a frame at this width has them laid out one under another.
      const auto stacked = [&] {
        float bottom = -1;
        for (int id = 0; id < 4; ++id) {
          const auto cancel = gui.item("cancel:" + std::to_string(id));
          if (!cancel || cancel->y <= bottom) return false;
          bottom = cancel->y + cancel->height;
        }
        return true;
      };
      ASSERT_TRUE(gui.wait_until([&] {
        const auto g = gui.window_geometry();
        return g && g->width == size.first && stacked();
      })) << gui.items_text();
      const std::string text = gui.items_text();
      for (const char* shown : {"\u2b06 Uploading holiday video.mp4", "Finishing \u2014 waiting for the server\u2026",
                                "\u2b07 Downloading photos.zip", "\u21c4 Moving 5 items\u2026", "2 / 5",
                                "Stopping after the current item\u2026", "Transfers (4)"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
      float last_y = -1;
      for (int id = 0; id < 4; ++id) {
        const auto cancel = gui.item("cancel:" + std::to_string(id));
        ASSERT_TRUE(cancel) << id;
        EXPECT_EQ(cancel->enabled, id != 3);
        EXPECT_GT(cancel->y, last_y);
        EXPECT_LE(cancel->x + cancel->width, static_cast<float>(size.first));
        last_y = cancel->y + cancel->height;
      }
      const std::string name = std::string("cloud_transfers_") + p.name + "_" + std::to_string(size.first) + ".png";
      ASSERT_TRUE(gui.shot(name)) << gui.log();
    }
  }
}

// A file dropped from outside reaches the window's drop callback and the page's upload entry:
// its name is in the folder, so the overwrite question opens for it.
TEST(CloudDropUnderX, ADroppedFileWhoseNameIsListedIsHeldForTheQuestion) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakePortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ok());
  GuiOptions o;
  o.bus_address = bus.address();
  o.env["QUARN_GUI_SCENE"] = "cloud-listing";
  GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, o);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  ASSERT_TRUE(gui.wait_until([&] { return gui.item("row:notes.txt").has_value(); })) << gui.log();
  quarn::testing::TempDir dir("quarn-xdnd");
  const std::string file = dir.path() + "/notes.txt";
  std::ofstream(file) << "mine";
  EXPECT_EQ(quarn::testing::XdndSource(x).drop(*w, 600, 500, {file}), "");
  ASSERT_TRUE(gui.wait_until([&] { return gui.item("cloud.overwrite_confirm").has_value(); }))
      << gui.log();
  EXPECT_NE(gui.items_text().find("These already exist in this folder:"), std::string::npos);
  EXPECT_NE(gui.items_text().find("notes.txt \u2014 2.0 KB"), std::string::npos);
}

}  // namespace
}  // namespace quarn::gui
