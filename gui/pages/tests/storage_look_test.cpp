// The storage page's browser under a private X server, at two sizes in both themes, against goldens
// kept in the tree (scripts/update_gui_goldens writes them anew): the scene program opens a saved
// connection on a folder of folders and files, so the shot shows the connection's header, the
// toolbar, the path bar, the search and sort row and the listing table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <algorithm>
#include <array>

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
using quarn::testing::golden_mismatch;
using quarn::testing::PngImage;
using quarn::testing::PrivateBus;
using quarn::testing::steady_shot;
using quarn::testing::XvfbDisplay;

bool drawn(const GuiProc& gui, const std::string& id) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find("\"id\":\"" + id + "\"") != std::string::npos;
}

struct Size {
  const char* theme;
  unsigned scheme;  // the portal's colour scheme: 1 dark, 2 light
  int width, height;
  std::string name() const {
    return std::string("storage_browser_") + theme + "_" + std::to_string(width) + "x" + std::to_string(height) +
           ".png";
  }
};

TEST(StorageLook, TheBrowserListingMatchesTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::TempDir kept{"quarn-storage-look"};
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  for (const Size& size : {Size{"light", 2, 1280, 940}, Size{"dark", 1, 1280, 940}, Size{"light", 2, 900, 600},
                           Size{"dark", 1, 900, 600}}) {
    SCOPED_TRACE(size.name());
    FakePortal portal(bus.address(), size.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_GUI_SCENE"] = "storage-browser";
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
    const auto window = gui.window();
    ASSERT_TRUE(window) << gui.log();
    ASSERT_TRUE(x.resize(*window, size.width, size.height));
    ASSERT_TRUE(gui.wait_until([&] { return drawn(gui, "storage.item_menu:photos/2024/beach.jpg"); })) << gui.log();
    (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
    const std::optional<PngImage> shot = steady_shot(gui, size.name(), size.width, size.height);
    ASSERT_TRUE(shot) << gui.log();
    const std::string path = kept.path() + "/" + size.name();
    std::filesystem::copy_file(gui.debug_dir() + "/" + size.name(), path,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(golden_mismatch(path, goldens, size.name()), "");
  }
}

// The running transfers under the browser (a bonded upload with its two lane lines, a folder
// download before its first file), and the local-conflict question over a folder download, whose
// Replace button is filled red.
TEST(StorageLook, TransfersAndTheLocalConflictMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::TempDir kept{"quarn-storage-look"};
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  struct Shot {
    const char* scene;
    const char* marker;
    const char* theme;
    unsigned scheme;
    int width, height;
    std::string name() const {
      std::string out = std::string(scene) + "_" + theme + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
      std::ranges::replace(out, '-', '_');
      return out;
    }
  };
  for (const Shot& c : {Shot{"storage-transfers", "storage.transfer_cancel.1", "light", 2, 1280, 940},
                        Shot{"storage-transfers", "storage.transfer_cancel.1", "dark", 1, 1280, 940},
                        Shot{"storage-transfers", "storage.transfer_cancel.1", "light", 2, 900, 600},
                        Shot{"storage-local-conflict", "s3.replace", "light", 2, 1280, 940},
                        Shot{"storage-local-conflict", "s3.replace", "dark", 1, 1280, 940}}) {
    SCOPED_TRACE(c.name());
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_GUI_SCENE"] = c.scene;
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
    const auto window = gui.window();
    ASSERT_TRUE(window) << gui.log();
    ASSERT_TRUE(x.resize(*window, c.width, c.height));
    ASSERT_TRUE(gui.wait_until([&] { return drawn(gui, c.marker); })) << gui.log();
    (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
    const std::optional<PngImage> shot = steady_shot(gui, c.name(), c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    const std::string path = kept.path() + "/" + c.name();
    std::filesystem::copy_file(gui.debug_dir() + "/" + c.name(), path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(golden_mismatch(path, goldens, c.name()), "");
    if (std::string_view(c.scene) != "storage-local-conflict") continue;
    const auto replace = gui.item("s3.replace");
    ASSERT_TRUE(replace);
    EXPECT_EQ(shot->at(static_cast<int>(replace->x) + 3, replace->cy()), (std::array<int, 4>{180, 48, 58, 255}));
  }
}

}  // namespace
}  // namespace quarn::gui
