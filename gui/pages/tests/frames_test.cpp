// The firewall strip and the notices frame above the pages, on headless frames of the real
// application, and the toast text's fading colour.
#include <chrono>
#include <string_view>
#include <vector>

#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "gui/pages/frames.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

// Draws frames with the start page off, changes FirewallState or the notices between them, and
// checks which items and texts the next frame recorded. The fixture draws one frame first, so each
// test starts from a window already on screen. Tests about time pass a duration to run_frame and
// compare with app_clock, the clock that also stamps add_result_at. The keyboard test needs focus
// without a click, so a helper gives it by releasing the mouse elsewhere. The last test needs no
// window and checks toast_text_colour from a table.
class StripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.app().security_level = SecurityProfile::Standard;
    f.app().show_start = false;
    f.run_frame();
  }
  // The firewall as a reader finds it: on, the program's rule as given.
  void firewall_on(bool rule_present) {
    f.app().firewall_state.with([&](FirewallState& s) {
      s.checked = true;
      s.firewall_on = true;
      s.rule_present = rule_present;
    });
  }
  GuiFrames f;
};

// Pins the limit to the millisecond: the message is still drawn at 5000 ms and gone at 5001 ms.
// The frame that drops it also clears message and add_result_at in the shared state.
TEST_F(StripTest, AnAddsMessageLeavesFiveSecondsAfterTheAdd) {
  GuiApp& app = f.app();
  firewall_on(true);
  app.firewall_state.with([&](FirewallState& s) {
    s.message = "Firewall exception added.";
    s.add_result_at = app_clock().mono_now();
  });
  // Set up before the frame, so that it catches the repaint this frame asks for.
  RepaintRecorder repaint(app.repaint);
  f.run_frame(5000ms);
  EXPECT_TRUE(app.items.has_text("Firewall exception added."));
  const auto due = repaint.deadline_from(app_clock().mono_now());
  ASSERT_TRUE(due);
  // The message goes away by a frame being drawn, so an idle window must have asked for one soon;
  // otherwise the text would stay until some input came.
  EXPECT_LE(*due, 1000ms);
  f.run_frame(1ms);
  EXPECT_FALSE(app.items.has_text("Firewall exception added."));
  EXPECT_FALSE(app.firewall_state.copy().message);
  EXPECT_FALSE(app.firewall_state.copy().add_result_at);
}

// The countdown hangs on add_result_at, not on the message: with no time set, the text is still
// there after 60 s.
TEST_F(StripTest, AMessageWithoutAnAddTimeStays) {
  GuiApp& app = f.app();
  firewall_on(true);
  app.firewall_state.with([](FirewallState& s) { s.message = "Firewall exception removed."; });
  f.run_frame(60s);
  EXPECT_TRUE(app.items.has_text("Firewall exception removed."));
}

// firewall_on writes checked, firewall_on and rule_present but leaves prompt_dismissed alone, so
// the second call repeats the findings without undoing the dismissal.
TEST_F(StripTest, DismissedPromptNeverReturns) {
  GuiApp& app = f.app();
  firewall_on(false);
  f.run_frame();
  ASSERT_NE(app.items.find("firewall.add_button"), nullptr);
  ASSERT_TRUE(f.click("firewall.dismiss"));
  f.run_frame();
  EXPECT_EQ(app.items.find("firewall.add_button"), nullptr);
  // The reader comes again with the same findings; the prompt stays away for the run.
  firewall_on(false);
  f.settle(3);
  EXPECT_EQ(app.items.find("firewall.add_button"), nullptr);
}

TEST_F(StripTest, NoStripWhileTheFirewallIsOffOrTheRuleIsThere) {
  GuiApp& app = f.app();
  // One flag drives both fields: the first pass is firewall off without a rule, the second
  // firewall on with one. The combination that brings the prompt, on without a rule, is left out.
  for (bool on : {false, true}) {
    app.firewall_state.with([&](FirewallState& s) {
      s.checked = true;
      s.firewall_on = on;
      s.rule_present = on;
    });
    f.run_frame();
    EXPECT_EQ(app.items.find("firewall.add_button"), nullptr) << on;
  }
}

TEST_F(StripTest, NoticesFrameListsAndDismisses) {
  GuiApp& app = f.app();
  // The entries are stored without a bullet; the frame adds it when drawing.
  app.notices = {"a.txt: permission denied", "b.txt: gone"};
  f.run_frame();
  EXPECT_TRUE(app.items.has_text("Some items weren't transferred:"));
  EXPECT_TRUE(app.items.has_text("\u2022 a.txt: permission denied"));
  EXPECT_TRUE(app.items.has_text("\u2022 b.txt: gone"));
  ASSERT_TRUE(f.click("common.dismiss"));
  // The click empties the list itself, while the text leaves the records with the next frame.
  EXPECT_TRUE(app.notices.empty());
  f.run_frame();
  EXPECT_FALSE(app.items.has_text("Some items weren't transferred:"));
}

// Pressed on the item and released away from it: the item takes the keyboard focus, unclicked.
void focus_without_click(GuiFrames& f, std::string_view key) {
  const KitItem* item = f.app().items.find(key);
  ASSERT_TRUE(item) << key;
  // The rectangle is read before another frame is drawn. Each mouse step then gets its own frame,
  // so the press lands on an item already under the pointer and the release is seen away from it.
  f.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
  f.run_frame();
  f.mouse_button(true);
  f.run_frame();
  f.move_mouse(1274, 470);  // the page area's empty right edge
  f.run_frame();
  f.mouse_button(false);
  f.run_frame();
}

TEST_F(StripTest, NoticesDismissFromTheKeyboardWhileDismissHasTheFocus) {
  struct Case {
    const char* name;
    const char* focused;
    int key;
    bool dismissed;
  };
  // The last two rows change one thing each, the key or the focused item, to show that both must
  // fit before anything is dismissed.
  const std::vector<Case> cases = {
      {"Enter", "common.dismiss", GLFW_KEY_ENTER, true},
      {"keypad Enter", "common.dismiss", GLFW_KEY_KP_ENTER, true},
      {"Space", "common.dismiss", GLFW_KEY_SPACE, true},
      {"another key", "common.dismiss", GLFW_KEY_A, false},
      {"Enter with the focus on another button", "nav.activity", GLFW_KEY_ENTER, false},
  };
  GuiApp& app = f.app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled anew for each case, since a case that dismisses leaves the list empty.
    app.notices = {"a.txt: permission denied"};
    f.run_frame();
    focus_without_click(f, c.focused);
    ASSERT_EQ(app.notices.size(), 1u) << "taking the focus dismissed nothing";
    f.press(c.key);
    f.run_frame();
    EXPECT_EQ(app.notices.empty(), c.dismissed);
    // The frame that handles the key may already have drawn the list, so the text is judged one
    // frame later.
    f.run_frame();
    EXPECT_EQ(app.items.has_text("Some items weren't transferred:"), !c.dismissed);
  }
}

TEST(ToastText, ChannelsScaleByOpacityRoundedAndClamped) {
  struct Case {
    Rgba text;
    float opacity;
    Rgba want;
  };
  // Alpha is scaled like the colours. In the last row 100 times 1.5 would be 150 and still fit a
  // channel, yet 100 is wanted: the opacity is held to 1, not just the result to 255.
  const std::vector<Case> cases = {
      {{200, 100, 51, 255}, 1.0f, {200, 100, 51, 255}},
      {{200, 100, 51, 255}, 0.5f, {100, 50, 26, 128}},  // 25.5 and 127.5 round up
      {{200, 100, 51, 255}, 0.0f, {0, 0, 0, 0}},
      {{200, 100, 51, 255}, 1.5f, {200, 100, 51, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(toast_text_colour(c.text, c.opacity), c.want) << c.opacity;
}

}  // namespace
}  // namespace quarn::gui
