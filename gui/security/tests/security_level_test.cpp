// The security level in headless frames of the real application: the first-run dialog, the
// settings section's radios and enforce-verification row, and what the chosen level gives the
// process and each new transfer.

#include "gui/security/security_level.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/settings/security_profile.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

class SecurityLevel : public ::testing::Test {
 protected:
  SecurityLevel() {
    reset_settings_state(app(), "/tmp");  // a profile loaded without a stored level
  }
  GuiApp& app() { return frames.app(); }
  bool intro_shown() { return app().items.find("security.continue") != nullptr; }

  testing::GuiFrames frames;
};

TEST_F(SecurityLevel, TheIntroductionAppearsOnlyForAnUnlockedProfileWithoutALevel) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // the settings file's word; none: no key
    bool locked;
    bool shown;
  };
  const Case cases[] = {
      {"locked, no level", std::nullopt, true, false},
      {"unlocked, no level", std::nullopt, false, true},
      {"a stored level", "simple", false, false},
      {"a word in another case", "Paranoid", false, true},
      {"a word naming no level", "strict", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_settings_state(app(), "/tmp");
    AppSettings loaded;
    loaded.security_profile = c.stored;
    apply_settings(app(), loaded);
    app().profile_locked = c.locked;
    frames.run_frame();
    EXPECT_EQ(intro_shown(), c.shown);
    if (c.shown) {
      EXPECT_EQ(app().security_choice, SecurityProfile::Standard);  // preselected
    }
  }
}

TEST_F(SecurityLevel, OnlyContinueAppliesTheChoice) {
  frames.settle();  // the window takes its size in its second frame
  ASSERT_TRUE(intro_shown());
  ASSERT_TRUE(frames.click("security.level.paranoid"));
  frames.settle();
  frames.press(GLFW_KEY_ESCAPE);  // answers nothing
  frames.settle();
  EXPECT_EQ(app().security_choice, SecurityProfile::Paranoid);
  EXPECT_FALSE(app().security_level);
  EXPECT_EQ(app().security().profile, SecurityProfile::Standard);
  EXPECT_FALSE(build_settings_record(app()).security_profile);
  ASSERT_TRUE(intro_shown());

  const std::uint64_t repaints = app().repaint.requests();
  ASSERT_TRUE(frames.click("security.continue"));
  frames.settle();
  EXPECT_EQ(app().security_level, SecurityProfile::Paranoid);
  EXPECT_EQ(app().security().profile, SecurityProfile::Paranoid);
  EXPECT_GT(app().repaint.requests(), repaints);
  EXPECT_FALSE(intro_shown());
  EXPECT_EQ(build_settings_record(app()).security_profile, "paranoid");  // the next write-back
  EXPECT_EQ(session_options(app(), false).security_profile, SecurityProfile::Paranoid);  // each new job
}

// The section as the settings page places it, in a window of its own.
class SecuritySection : public SecurityLevel {
 protected:
  void draw() {
    frames.run_frame_with([](GuiApp& a, Frame&) {
      a.items.clear();  // frame_update does it for a whole frame
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 900));
      ImGui::Begin("settings section test");
      security_section(a);
      ImGui::End();
    });
  }
  // GuiFrames::click runs whole frames; this one presses and releases over the section's frames.
  void click(std::string_view id) {
    const KitItem* item = app().items.find(id);
    ASSERT_TRUE(item) << id;
    frames.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    draw();
    frames.mouse_button(true);
    draw();
    frames.mouse_button(false);
    draw();
  }
  const KitItem& enforce() { return *app().items.find("settings.enforce_verification"); }
  bool noted(std::string_view start) {
    for (const auto& t : app().items.texts())
      if (t.starts_with(start)) return true;
    return false;
  }
};

TEST_F(SecuritySection, DrawingItWithoutALevelStoresTheOneShown) {
  app().security_choice = SecurityProfile::Simple;
  draw();
  EXPECT_EQ(app().security_level, SecurityProfile::Simple);
  EXPECT_EQ(app().security().profile, SecurityProfile::Simple);
  frames.run_frame();
  EXPECT_FALSE(intro_shown());
}

TEST_F(SecuritySection, ParanoidLocksTheEnforceRowAndGivesItBack) {
  struct Step {
    const char* what;
    const char* click;
    bool enabled, flag, locked_note;
  };
  // Clicks apply at once; the row shows Paranoid's check as on without touching the flag.
  const Step steps[] = {
      {"standard", nullptr, true, false, false},
      {"the box ticked", "settings.enforce_verification", true, true, false},
      {"paranoid", "security.level.paranoid", false, true, true},
      {"the box under paranoid", "settings.enforce_verification", false, true, true},
      {"standard again", "security.level.standard", true, true, false},
      {"the box cleared", "settings.enforce_verification", true, false, false},
      {"paranoid, the flag off", "security.level.paranoid", false, false, true},
  };
  app().security_level = app().security_choice = SecurityProfile::Standard;
  draw();
  draw();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.click) click(s.click);
    EXPECT_EQ(enforce().enabled, s.enabled);
    EXPECT_EQ(app().enforce_verification, s.flag);
    EXPECT_EQ(noted("The Paranoid security level already pauses"), s.locked_note);
    EXPECT_EQ(noted("The transfer is always end-to-end encrypted"), !s.locked_note);
    EXPECT_EQ(app().security().profile, s.locked_note ? SecurityProfile::Paranoid : SecurityProfile::Standard);
    EXPECT_EQ(app().security_level, app().security().profile);
  }
}

}  // namespace
}  // namespace quarn::gui
