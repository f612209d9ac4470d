// The shell's memory of the frame the window shows: real frames of the application, headless, kept
// and compared as the loop does before it rasterises.
#include "gui/shell/shown_frame.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

constexpr Backdrop LIGHT{1280, 940, {0.9f, 0.92f, 0.96f, 1}};

TEST(ShownFrame, TheSameListsDrawNothingNewAndEveryChangeDraws) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  app.security_level = SecurityProfile::Standard;  // no first-run dialog over the page
  app.show_start = true;
  frames.move_mouse(1274, 470);  // the page area's empty right edge
  frames.settle();
  ShownFrame shown;
  ASSERT_FALSE(shown.unchanged(*ImGui::GetDrawData(), LIGHT)) << "nothing was shown yet";
  frames.run_frame();
  ASSERT_TRUE(shown.unchanged(*ImGui::GetDrawData(), LIGHT)) << "a frame after nothing happened";
  frames.move_mouse(1274, 430);
  frames.settle();
  ASSERT_TRUE(shown.unchanged(*ImGui::GetDrawData(), LIGHT)) << "the pointer moved over nothing";
  const KitItem* card = app.items.find("start.card." + std::to_string(PAGE_SEND));
  ASSERT_TRUE(card);
  const KitRect send = card->rect;

  // Each change against the frame kept just before it, then the same frame again.
  struct Change {
    const char* name;
    std::function<Backdrop()> apply;
  };
  const std::vector<Change> changes = {
      {"the Send card hovered",
       [&] {
         frames.move_mouse(send.x + send.width / 2, send.y + send.height / 2);
         frames.settle();
         return LIGHT;
       }},
      {"the hover gone",
       [&] {
         frames.move_mouse(1274, 470);
         frames.settle();
         return LIGHT;
       }},
      {"a smaller framebuffer, the same lists", [] { return Backdrop{900, 600, LIGHT.clear}; }},
      {"another clear colour", [] { return Backdrop{900, 600, {0.1f, 0.1f, 0.1f, 1}}; }},
      {"the window's pixels forgotten",
       [&] {
         shown.forget();
         return LIGHT;
       }},
      {"another page",
       [&] {
         switch_page(app, PAGE_RECEIVE);
         frames.settle();
         return LIGHT;
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const Backdrop backdrop = c.apply();
    EXPECT_FALSE(shown.unchanged(*ImGui::GetDrawData(), backdrop));
    frames.run_frame();
    EXPECT_TRUE(shown.unchanged(*ImGui::GetDrawData(), backdrop));
  }
}

}  // namespace
}  // namespace quarn::gui
