// The profile reset confirmation in headless frames of the real application: Escape and Cancel
// close it without a reset, and a confirmation when the profile is not locked (the key came
// back meanwhile, or nobody is signed in) is a notice that changes nothing else.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <string>

#include "core/profile_reset.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

bool reset_dialog_shows(GuiFrames& frames) { return frames.app().items.find("account.reset_profile_confirm") != nullptr; }

TEST(ProfileResetDialog, EscapeAndCancelCloseItAndAConfirmedResetOfAnUnlockedProfileIsANotice) {
  enum class Answer { Escape, Cancel, Confirm };
  for (const Answer answer : {Answer::Escape, Answer::Cancel, Answer::Confirm}) {
    SCOPED_TRACE(static_cast<int>(answer));
    GuiFrames frames;
    GuiApp& app = frames.app();
    app.security_level = SecurityProfile::Standard;
    app.notices.clear();
    app.reset_dialog_open = true;
    frames.settle();
    ASSERT_TRUE(reset_dialog_shows(frames));
    const ProfileKeyFetch::Phase phase = app.profile_key_fetch.copy().phase;

    // Drawing alone answers nothing.
    frames.run_frame();
    EXPECT_TRUE(app.reset_dialog_open);
    if (answer == Answer::Escape) {
      frames.press(GLFW_KEY_ESCAPE);
      frames.run_frame();
    } else {
      ASSERT_TRUE(frames.click(answer == Answer::Cancel ? "common.cancel" : "account.reset_profile_confirm"));
    }
    EXPECT_FALSE(app.reset_dialog_open);
    frames.run_frame();
    EXPECT_FALSE(reset_dialog_shows(frames));
    EXPECT_EQ(app.profile_key_fetch.copy().phase, phase);
    const bool noticed =
        std::find(app.notices.begin(), app.notices.end(), std::string(PROFILE_NOT_LOCKED_TEXT)) != app.notices.end();
    EXPECT_EQ(noticed, answer == Answer::Confirm);
  }
}

}  // namespace
}  // namespace quarn::gui
