// The profile reset window's body on headless frames: it wraps within its width in any window, and
// only a click raises a flag, one per click.
#include <gtest/gtest.h>

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/profile_reset_body.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Keeps the flags and the measured width across frames. draw must run before click, which finds
// its button among the items of the last drawn frame. Neither method lowers a flag, so the test
// does that itself.
struct ResetBodyRun {
  GuiFrames frames;
  bool cancel = false, confirm = false;
  float group_width = 0;

  void draw(float window_width) {
    frames.run_frame_with([&](GuiApp& app, Frame&) {
      // Without this, items of earlier frames would remain and a lookup could return an old
      // rectangle.
      app.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(window_width, 600));
      ImGui::Begin("reset window");
      draw_profile_reset_body(app.items, cancel, confirm);
      // ImGui reports the size of the last item submitted, so this has to directly follow the
      // body. Dividing by the scale makes it comparable with PROFILE_RESET_WIDTH.
      group_width = ImGui::GetItemRectSize().x / pt_scale();
      ImGui::End();
    });
  }
  // Move, press and release each get their own frame, since ImGui reads the mouse once per frame
  // and a normal button fires on release.
  void click(const char* key, float window_width) {
    const KitItem* item = frames.app().items.find(key);
    ASSERT_NE(item, nullptr) << key;
    frames.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    draw(window_width);
    frames.mouse_button(true);
    draw(window_width);
    frames.mouse_button(false);
    draw(window_width);
  }
};

TEST(ProfileResetBody, WrapsWithinItsWidthAndOnlyAClickRaisesAFlag) {
  set_language("en");
  for (const float width : {1200.0f, 600.0f}) {
    SCOPED_TRACE(width);
    ResetBodyRun run;
    run.draw(width);
    run.draw(width);
    EXPECT_LE(run.group_width, PROFILE_RESET_WIDTH + 1);
    // The lower bound catches a body that collapsed or drew next to nothing, which the upper bound
    // alone would pass.
    EXPECT_GT(run.group_width, 200);
    EXPECT_TRUE(run.frames.app().items.has_text(translate("account.reset_profile_body")));
    EXPECT_FALSE(run.cancel || run.confirm);

    run.click("common.cancel", width);
    EXPECT_TRUE(run.cancel);
    EXPECT_FALSE(run.confirm);
    // Lowered by hand so that the next click shows whether confirming raises cancel too.
    run.cancel = false;
    run.click("account.reset_profile_confirm", width);
    EXPECT_TRUE(run.confirm);
    EXPECT_FALSE(run.cancel);
  }
}

}  // namespace
}  // namespace quarn::gui
