/*
 * Checks which dialog actions the Enter and Escape keys give, depending on whether a text field
 * holds the focus. DialogFrames draws a one-field dialog and carries the field's id and ImGui's
 * active id from one frame to the next. A case draws once to learn the id, focuses the field if
 * asked, presses its keys, and reads the result from one more frame.
 */
#include "gui/widgets/dialog_keys.hpp"

#include <array>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

// A dialog with one name field that takes Enter; the keys are read before the field is drawn.
class DialogFrames {
 public:
  DialogKeys frame(bool focus_field = false, bool enter_disabled = false) {
    DialogKeys keys;
    frames.run_frame_with([&](GuiApp&, Frame&) {
      ImGui::Begin("dialog");
      // The id comes from the previous frame, because this frame's field is not drawn yet; in the
      // first frame it is 0.
      const std::array<unsigned, 1> fields{field_id};
      // Enter makes a single-line InputText give up its focus, so reading the keys after the field
      // could miss that it was focused.
      keys = dialog_key_actions(fields, enter_disabled);
      // ImGui gives the focus to the widget that follows this call.
      if (focus_field) ImGui::SetKeyboardFocusHere();
      ImGui::InputText("##name", name, sizeof name);
      // GetItemID names the last item submitted, so this must come right after the InputText.
      field_id = ImGui::GetItemID();
      active = ImGui::GetActiveID();
      ImGui::End();
    });
    return keys;
  }

  // Frames until the field holds the focus.
  bool focus() {
    // Only the first pass requests the focus; the others, up to ten in all, wait for ImGui to
    // grant it.
    for (int i = 0; i < 10 && (field_id == 0 || active != field_id); ++i) frame(i == 0);
    // Both ids start at 0, so equality alone would pass for focus before anything was drawn.
    return field_id != 0 && active == field_id;
  }

  testing::GuiFrames frames;
  char name[64] = "";
  ImGuiID field_id = 0;
  ImGuiID active = 0;
};

TEST(DialogKeys, EnterConfirmsOnlyWithoutAFocusedFieldAndEscapeAlwaysCancels) {
  struct Case {
    const char* what;
    bool field_focused;
    std::vector<int> keys;
    bool enter_disabled;
    DialogKeys expected;
  };
  // The expected triples read confirm, none_focused, cancel. Disabling Enter clears confirm but
  // leaves none_focused true.
  const Case cases[] = {
      {"Enter in the field", true, {GLFW_KEY_ENTER}, false, {false, false, false}},
      {"Shift+Enter, nothing focused", false, {GLFW_KEY_LEFT_SHIFT, GLFW_KEY_ENTER}, false, {true, true, false}},
      {"keypad Enter", false, {GLFW_KEY_KP_ENTER}, false, {true, true, false}},
      {"Enter while the caller disables it", false, {GLFW_KEY_ENTER}, true, {false, true, false}},
      {"Escape in the field", true, {GLFW_KEY_ESCAPE}, false, {false, false, true}},
      {"Escape, nothing focused", false, {GLFW_KEY_ESCAPE}, false, {false, true, true}},
      {"no key", false, {}, false, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialogFrames d;
    d.frame();
    if (c.field_focused) {
      ASSERT_TRUE(d.focus());
    }
    if (!c.keys.empty()) d.frames.press_together(c.keys);
    const DialogKeys keys = d.frame(false, c.enter_disabled);
    EXPECT_EQ(keys.confirm, c.expected.confirm);
    EXPECT_EQ(keys.none_focused, c.expected.none_focused);
    EXPECT_EQ(keys.cancel, c.expected.cancel);
  }
}

}  // namespace
}  // namespace quarn::gui
