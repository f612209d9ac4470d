// The Cloud page under a private X server: the real window with the page in each of its states
// (signed out, waiting for the first status answer, an empty folder, a listing with a selection
// and a row's menu open) at two window sizes in both palettes against goldens kept in the tree
// (scripts/update_gui_goldens writes them anew), and the row menu's Delete as xdotool uses it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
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
using quarn::testing::golden_mismatch;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PrivateBus;
using quarn::testing::steady_shot;
using quarn::testing::XvfbDisplay;

constexpr std::pair<int, int> SIZES[] = {{1280, 940}, {900, 600}};

struct Scheme {  // a palette by its portal colour scheme
  const char* name;
  unsigned scheme;
};
constexpr Scheme SCHEMES[] = {{"light", 2}, {"dark", 1}};

// The scene's program on the Cloud page in `state`, with the item that shows the state drawn.
struct CloudWindow {
  CloudWindow(const XvfbDisplay& x, const std::string& bus, const std::string& state, const std::string& mark)
      : gui(quarn::testing::program_path("quarn_gui_scene"), x, options(bus, state)) {
    const auto w = gui.window();
    if (!w) return;
    win = std::to_string(*w);
    ready = gui.wait_until([&] { return gui.items_text().find(mark) != std::string::npos; });
  }
  static GuiOptions options(const std::string& bus, const std::string& state) {
    GuiOptions o;
    o.bus_address = bus;
    o.env["QUARN_GUI_SCENE"] = "cloud-" + state;
    return o;
  }
  GuiProc gui;
  std::string win;
  bool ready = false;
};

std::string shot_name(const std::string& state, const Scheme& p, std::pair<int, int> size) {
  return "cloud_" + state + "_" + p.name + "_" + std::to_string(size.first) + "x" + std::to_string(size.second) + ".png";
}

// The pointer away from the window, so no hover shows; then a steady shot against its golden (with
// a spinner turning, the first shot of the window's size: no two are alike).
void expect_golden(const XvfbDisplay& x, GuiProc& gui, const std::string& name, std::pair<int, int> size,
                   bool spins = false) {
  SCOPED_TRACE(name);
  ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
  if (spins) {
    ASSERT_TRUE(quarn::testing::sized_shot(gui, name, size.first, size.second)) << gui.log();
  } else {
    ASSERT_TRUE(steady_shot(gui, name, size.first, size.second)) << gui.log();
  }
  EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name, quarn::testing::source_path("gui/pages/tests/goldens/").string(),
                            name),
            "");
}

TEST(CloudLook, StatesMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct State {
    const char* name;
    const char* mark;  // a text only that state draws
    bool spins;        // a spinner turns in it
  };
  const State states[] = {{"signed-out", "Sign in to your quarn account", false},
                          {"waiting", "connecting to your cloud", true},
                          {"empty", "This folder is empty", false}};
  for (const Scheme& p : SCHEMES) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    for (const State& s : states) {
      CloudWindow w(x, bus.address(), s.name, s.mark);
      ASSERT_TRUE(w.ready) << s.name << "\n" << w.gui.log();
      for (const auto& size : SIZES) {
        ASSERT_TRUE(x.resize(w.win, size.first, size.second));
        expect_golden(x, w.gui, shot_name(s.name, p, size), size, s.spins);
      }
    }
  }
}

TEST(CloudLook, ListingWithASelectionAndTheRowMenu) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  for (const Scheme& p : SCHEMES) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    CloudWindow w(x, bus.address(), "listing", "row:budget.xlsx");
    ASSERT_TRUE(w.ready) << w.gui.log();
    for (const auto& size : SIZES) {
      ASSERT_TRUE(x.resize(w.win, size.first, size.second));
      expect_golden(x, w.gui, shot_name("listing", p, size), size);
      // The menu of a selected row, opened by a secondary click on the row.
      std::optional<std::pair<int, int>> at;
      ASSERT_TRUE(w.gui.wait_until([&] { return (at = w.gui.item_centre("row:holiday video.mp4")).has_value(); }));
      ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", w.win, std::to_string(at->first), std::to_string(at->second),
                       "click", "3"})
                    .exit_code,
                0);
      ASSERT_TRUE(w.gui.wait_until([&] { return w.gui.item("common.delete").has_value(); })) << w.gui.log();
      const std::string name = shot_name("menu", p, size);
      SCOPED_TRACE(name);
      // The pointer rests on the row it opened from (off the menu), so no entry is hovered.
      ASSERT_TRUE(steady_shot(w.gui, name, size.first, size.second)) << w.gui.log();
      EXPECT_EQ(golden_mismatch(w.gui.debug_dir() + "/" + name,
                                quarn::testing::source_path("gui/pages/tests/goldens/").string(), name),
                "");
      // A click on the page's heading closes the menu for the next size.
      ASSERT_TRUE(x.click(w.win, {400, 40}));
      ASSERT_TRUE(w.gui.wait_until([&] { return !w.gui.item("common.delete").has_value(); }));
    }
  }
}

// Each question over the listing, and the two inline editors, at both sizes in both palettes.
TEST(CloudLook, QuestionsOverAListingMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct Question {
    const char* name;
    const char* mark;  // a text or item only that question draws
  };
  const Question questions[] = {{"delete", "The file will be permanently deleted."},
                                {"delete-many", "The selected files and folders will be permanently deleted."},
                                {"revoke", "will no longer be able to download it."},
                                {"overwrite", "These already exist in this folder:"},
                                {"download", "Choose how Quarn should save this download:"},
                                {"conflict", "2 more item(s) follow."},
                                {"rename", "cloud.rename_field"},
                                {"new-folder", "cloud.new_folder_field"}};
  for (const Scheme& p : SCHEMES) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    for (const Question& q : questions) {
      CloudWindow w(x, bus.address(), q.name, q.mark);
      ASSERT_TRUE(w.ready) << q.name << "\n" << w.gui.log();
      for (const auto& size : SIZES) {
        ASSERT_TRUE(x.resize(w.win, size.first, size.second));
        expect_golden(x, w.gui, shot_name(std::string("question_") + q.name, p, size), size);
      }
    }
  }
}

TEST(CloudLook, RowMenuDeleteOpensTheConfirmation) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  CloudWindow w(x, bus.address(), "listing", "row:notes.txt");
  ASSERT_TRUE(w.ready) << w.gui.log();
  ASSERT_TRUE(x.resize(w.win, 1280, 940));
  // Aimed once the frames are laid out for the new size.
  ASSERT_TRUE(steady_shot(w.gui, "cloud_delete_aim.png", 1280, 940)) << w.gui.log();
  const std::optional<std::pair<int, int>> at = w.gui.item_centre("row:notes.txt");
  ASSERT_TRUE(at);
  // Right on an unselected row: its menu, for it alone.
  ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", w.win, std::to_string(at->first), std::to_string(at->second),
                   "click", "3"})
                .exit_code,
            0);
  std::optional<quarn::testing::ShownItem> del;
  ASSERT_TRUE(w.gui.wait_until([&] { return (del = w.gui.item("common.delete")).has_value(); })) << w.gui.log();
  EXPECT_EQ(del->label, "Delete");
  // Pointer there first, then a press and a release a moment apart, as a hand clicks.
  ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", w.win, std::to_string(del->cx()), std::to_string(del->cy()),
                   "sleep", "0.2", "mousedown", "1", "sleep", "0.1", "mouseup", "1"})
                .exit_code,
            0);
  // The confirmation is open, its Delete focused: the page behind it takes no input.
  const std::string body = "The file will be permanently deleted.";
  ASSERT_TRUE(w.gui.wait_until([&] {
    const auto upload = w.gui.item("s3.upload_file");
    return upload && !upload->enabled && w.gui.items_text().find(body) != std::string::npos;
  })) << w.gui.items_text();
  // Enter deletes: the question closes and the run starts (the scene's hub is a closed port, so
  // its one line names the file and the client's error).
  ASSERT_EQ(x.run({"xdotool", "key", "--window", w.win, "Return"}).exit_code, 0);
  ASSERT_TRUE(w.gui.wait_until([&] {
    const std::string shown = w.gui.items_text();
    return shown.find(body) == std::string::npos && shown.find("\"notes.txt: ") != std::string::npos;
  })) << w.gui.items_text();
}

}  // namespace
}  // namespace quarn::gui
