// The dialogs in front of the pages under a private X server, at two sizes in both themes, against
// goldens kept in the tree (scripts/update_gui_goldens writes them anew): the real program's
// first-run level dialog with no level chosen, and, through the same program with a scene put in
// front of it, the three kinds of security-code question and the incoming-offer dialog. Each
// backdrop is the page colour blended with black at 180/255, and the code dialog's answers reach
// the question from the real window: Enter aborts a changed key, a click confirms a plain code.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::golden_mismatch;
using quarn::testing::steady_shot;
using quarn::testing::PngImage;
using quarn::testing::PrivateBus;
using quarn::testing::XvfbDisplay;

bool drawn(const GuiProc& gui, const std::string& id) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find("\"id\":\"" + id + "\"") != std::string::npos;
}

// What one shot shows: the program with no level chosen, or the scene program with `scene`, or
// (both empty) the plain program with a level chosen; `marker` is an item drawn once it is up.
struct Scene {
  std::string scene;  // QUARN_GUI_SCENE; empty: the real program
  bool level_chosen = true;
  std::string marker = "menu_icon_button";
};

struct Size {
  const char* theme;
  unsigned scheme;  // the portal's colour scheme: 1 dark, 2 light
  int width, height;
  std::string suffix() const {
    return std::string(theme) + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
  }
};
const Size SIZES[] = {
    {"light", 2, 1280, 940},
    {"dark", 1, 1280, 940},
    {"light", 2, 900, 600},
    {"dark", 1, 900, 600},
};

// The program at `size`, until two shots agree; the shot is kept in `keep_dir` under `name`.
struct Shown {
  std::unique_ptr<FakePortal> portal;
  std::unique_ptr<GuiProc> gui;
  unsigned long window = 0;
  std::optional<PngImage> shot;
  std::string path;
};
Shown settled_shot(const XvfbDisplay& x, const std::string& bus, const Size& size, const Scene& s,
                   const std::string& name, const std::string& keep_dir) {
  Shown out;
  out.portal = std::make_unique<FakePortal>(bus, size.scheme);
  if (!out.portal->ok()) return out;
  GuiOptions options;
  options.bus_address = bus;
  if (!s.level_chosen) options.security_level.reset();
  if (!s.scene.empty()) options.env["QUARN_GUI_SCENE"] = s.scene;
  out.gui = std::make_unique<GuiProc>(s.scene.empty() ? quarn::testing::program_path("quarn_gui") : quarn::testing::program_path("quarn_gui_scene"), x, options);
  const auto w = out.gui->window();
  if (!w) return out;
  out.window = *w;
  if (!x.resize(*w, size.width, size.height)) return out;
  if (!out.gui->wait_until([&] { return drawn(*out.gui, s.marker); })) return out;
  (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
  out.shot = steady_shot(*out.gui, name, size.width, size.height);
  if (!out.shot) return out;
  // The debug folder goes with the program: the shot is kept in the test's folder.
  out.path = keep_dir + "/" + name;
  std::filesystem::copy_file(out.gui->debug_dir() + "/" + name, out.path,
                             std::filesystem::copy_options::overwrite_existing);
  return out;
}

// Corners of the page area, far from the centred window: the page under black at 180/255.
void expect_backdrop(const PngImage& over, const PngImage& under, const Size& size) {
  for (const auto& [px, py] : {std::pair{size.width - 24, 24}, std::pair{size.width - 24, size.height - 80}}) {
    const auto o = over.at(px, py), u = under.at(px, py);
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(o[ch], std::lround(u[ch] * 75.0 / 255.0), 2) << px << "," << py << " channel " << ch;
  }
}

class DialogLook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.error();
    ASSERT_TRUE(bus.ok()) << bus.error();
  }
  XvfbDisplay x;
  PrivateBus bus;
  quarn::testing::TempDir kept{"quarn-dialog-look"};
  const std::string goldens = quarn::testing::source_path("gui/security/tests/goldens/").string();
};

TEST_F(DialogLook, ShotsMatchTheGoldensOverABackdropAt180) {
  struct Case {
    const char* golden;  // the golden's name before its theme and size
    Scene scene;
  };
  const Case cases[] = {
      {"level", {"", false, "security.continue"}},
      {"sas_plain", {"sas-plain", true, "sas.accept"}},
      {"sas_changed", {"sas-changed", true, "sas.abort"}},
      {"sas_missing", {"sas-missing", true, "sas.abort"}},
      {"offer", {"offers", true, "offer.accept"}},
  };
  for (const Size& size : SIZES) {
    SCOPED_TRACE(size.suffix());
    // The page with nothing in front of it; its program ends here, as each dialog's does below
    // (one portal owns the bus name at a time).
    const std::optional<PngImage> plain = settled_shot(x, bus.address(), size, Scene{}, "plain_" + size.suffix(), kept.path()).shot;
    ASSERT_TRUE(plain);
    for (const Case& c : cases) {
      const std::string name = std::string(c.golden) + "_" + size.suffix();
      SCOPED_TRACE(name);
      const Shown dialog = settled_shot(x, bus.address(), size, c.scene, name, kept.path());
      ASSERT_TRUE(dialog.shot) << (dialog.gui ? dialog.gui->log() : "");
      expect_backdrop(*dialog.shot, *plain, size);
      EXPECT_EQ(golden_mismatch(dialog.path, goldens, name), "");
    }
  }
}

// The answers from the real window: Enter on a changed key aborts; on the plain question Escape
// answers nothing and a click on Codes match confirms.
TEST_F(DialogLook, TheWindowsKeysAndClicksAnswerTheQuestion) {
  {
    SCOPED_TRACE("changed key, Enter");
    const Shown shown = settled_shot(x, bus.address(), SIZES[0], {"sas-changed", true, "sas.abort"}, "c.png", kept.path());
    ASSERT_TRUE(shown.shot);
    ASSERT_EQ(x.run({"xdotool", "key", "--window", std::to_string(shown.window), "Return"}).exit_code, 0);
    const std::string answers = shown.gui->debug_dir() + "/answers";
    ASSERT_TRUE(shown.gui->wait_until([&] { return !drawn(*shown.gui, "sas.abort"); })) << shown.gui->log();
    EXPECT_EQ(quarn::testing::read_file_text(answers), "0\n");
  }
  {
    SCOPED_TRACE("plain, Escape then a click on Codes match");
    const Shown shown = settled_shot(x, bus.address(), SIZES[0], {"sas-plain", true, "sas.accept"}, "p.png", kept.path());
    ASSERT_TRUE(shown.shot);
    // The frame number before the key: the frames that take it may be drawn before xdotool returns.
    const auto frame = shown.gui->frame_number();
    ASSERT_EQ(x.run({"xdotool", "key", "--window", std::to_string(shown.window), "Escape"}).exit_code, 0);
    ASSERT_TRUE(shown.gui->wait_until([&] { return shown.gui->frame_number() > frame; }));
    EXPECT_TRUE(drawn(*shown.gui, "sas.accept"));  // Escape answers nothing
    const auto accept = shown.gui->item_centre("sas.accept");
    ASSERT_TRUE(accept);
    ASSERT_TRUE(x.click(shown.window, *accept));
    ASSERT_TRUE(shown.gui->wait_until([&] { return !drawn(*shown.gui, "sas.accept"); })) << shown.gui->log();
    EXPECT_EQ(quarn::testing::read_file_text(shown.gui->debug_dir() + "/answers"), "1\n");
  }
}

}  // namespace
}  // namespace quarn::gui
