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
#include <utility>
#include <vector>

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

// Once a frame was drawn at the window's `width`, turns the wheel over the page as far as the page
// goes, so each shot of it is the same: one notch at a time, each once the one before was drawn,
// with the pointer on the page's own scroll bar (over the listing a notch may scroll the listing or
// the page, as the frames a busy window draws between the notches fall), until two notches move the
// page no more.
constexpr int PAGE_BAR_INSET = 23;  // from the window's right edge to the middle of the page's scroll bar

bool scroll_page_down(GuiProc& gui, const XvfbDisplay& x, int width) {
  if (!gui.wait_until([&] {
        const auto search = gui.item("storage_search");
        return search && search->x + search->width <= static_cast<float>(width);
      }))
    return false;
  if (x.run({"xdotool", "mousemove", std::to_string(width - PAGE_BAR_INSET), "300"}).exit_code != 0) return false;
  const auto page_at = [&]() -> std::optional<float> {
    const auto item = gui.item("storage_search");
    if (!item) return std::nullopt;
    return item->y;
  };
  int still = 0;
  bool moved = false;
  for (int notch = 0; notch < 60 && still < 2; ++notch) {
    const auto before = page_at();
    if (x.run({"xdotool", "click", "5"}).exit_code != 0) return false;
    // A shot is a frame drawn after the notch reached the window; the one after it, a frame whose
    // items were described after that.
    for (int frame = 0; frame < 2; ++frame)
      if (!gui.shot("scrolling.png")) return false;
    const auto after = page_at();
    still = before && after && *before == *after ? still + 1 : 0;
    moved = moved || still == 0;
  }
  return moved && still == 2;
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
    options.window_size = {size.width, size.height};
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
    const auto window = gui.window();
    ASSERT_TRUE(window) << gui.log();
    ASSERT_TRUE(x.resize(*window, size.width, size.height));
    // In the small window the listing starts under the page's edge: the page scrolls down to it.
    if (size.height < 900) {
      ASSERT_TRUE(scroll_page_down(gui, x, size.width));
    }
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
// download before its first file), and over the browser the local-conflict question of a folder
// download and the remote-conflict question of an upload, whose Replace buttons are filled red, and
// the question of removing the connection; each at both sizes in both palettes.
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
  std::vector<Shot> shots;
  for (const char* scene : {"storage-transfers", "storage-local-conflict", "storage-upload-conflict", "storage-remove"}) {
    const std::string_view name(scene);
    const char* marker = name == "storage-transfers" ? "storage.transfer_cancel.1"
                         : name == "storage-remove"  ? "s3.remove_integration_confirm"
                                                     : "s3.replace";
    for (const auto& [width, height] : {std::pair{1280, 940}, std::pair{900, 600}}) {
      shots.push_back({scene, marker, "light", 2, width, height});
      shots.push_back({scene, marker, "dark", 1, width, height});
    }
  }
  for (const Shot& c : shots) {
    SCOPED_TRACE(c.name());
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_GUI_SCENE"] = c.scene;
    options.window_size = {c.width, c.height};
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
    const auto window = gui.window();
    ASSERT_TRUE(window) << gui.log();
    ASSERT_TRUE(x.resize(*window, c.width, c.height));
    ASSERT_TRUE(gui.wait_until([&] { return drawn(gui, c.marker); })) << gui.log();
    // In the small window the transfers lie under the page's edge: the page scrolls down to them.
    if (std::string_view(c.scene) == "storage-transfers" && c.height < 900) {
      ASSERT_TRUE(scroll_page_down(gui, x, c.width));
    }
    (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
    const std::optional<PngImage> shot = steady_shot(gui, c.name(), c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    const std::string path = kept.path() + "/" + c.name();
    std::filesystem::copy_file(gui.debug_dir() + "/" + c.name(), path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(golden_mismatch(path, goldens, c.name()), "");
    const std::string_view scene(c.scene);
    if (scene == "storage-transfers") continue;
    const auto red = gui.item(scene == "storage-remove" ? "s3.remove_integration_confirm" : "s3.replace");
    ASSERT_TRUE(red);
    EXPECT_EQ(shot->at(static_cast<int>(red->x) + 3, red->cy()), (std::array<int, 4>{180, 48, 58, 255}));
  }
}

// With two transfers running at 1280 × 940, the "Connection settings" section opened by a click
// shows the tuning row and the multiconnect switch within the window; the page's scroll area holds
// what does not fit below.
TEST(StorageLook, TheConnectionSettingsOpenWithinThePaneBesideTwoTransfers) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::TempDir kept{"quarn-storage-look"};
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  constexpr int WIDTH = 1280, HEIGHT = 940;
  for (const auto& [theme, scheme] : {std::pair{"light", 2u}, std::pair{"dark", 1u}}) {
    SCOPED_TRACE(theme);
    const std::string name = std::string("storage_settings_open_") + theme + "_1280x940.png";
    FakePortal portal(bus.address(), scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_GUI_SCENE"] = "storage-transfers";
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
    const auto window = gui.window();
    ASSERT_TRUE(window) << gui.log();
    ASSERT_TRUE(x.resize(*window, WIDTH, HEIGHT));
    // The header spans the page, so its right end tells a frame drawn at the new width.
    std::optional<quarn::testing::ShownItem> header;
    ASSERT_TRUE(gui.wait_until([&] {
      header = gui.item("s3.connection_settings");
      return drawn(gui, "storage.transfer_cancel.1") && header && header->x + header->width > WIDTH - 80 &&
             header->x + header->width <= WIDTH;
    })) << gui.log();
    EXPECT_FALSE(drawn(gui, "storage.multiconnect")) << "closed until opened";
    ASSERT_TRUE(x.click(*window, header->centre()));
    ASSERT_TRUE(gui.wait_until([&] { return drawn(gui, "storage.multiconnect"); })) << gui.log();
    (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
    const std::optional<PngImage> shot = steady_shot(gui, name, WIDTH, HEIGHT);
    ASSERT_TRUE(shot) << gui.log();
    for (const char* id : {"s3.parallel_value", "s3.speedtest", "storage.multiconnect"}) {
      const auto item = gui.item(id);
      ASSERT_TRUE(item) << id;
      EXPECT_GT(item->y, header->y) << id;
      EXPECT_LT(item->y + item->height, HEIGHT - 40) << id << " lies under the status bar";
    }
    const std::string path = kept.path() + "/" + name;
    std::filesystem::copy_file(gui.debug_dir() + "/" + name, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(golden_mismatch(path, goldens, name), "");
  }
}

}  // namespace
}  // namespace quarn::gui
