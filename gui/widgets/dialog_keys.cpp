/*
 * Turns this frame's key presses and ImGui's active widget into confirm and cancel flags for a
 * dialog; Escape is reported whatever has the focus.
 */
#include "gui/widgets/dialog_keys.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

namespace quarn::gui {

DialogKeys dialog_key_actions(std::span<const unsigned> enter_fields, bool enter_disabled) {
  const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); };
  const bool enter = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter);
  const bool escape = pressed(ImGuiKey_Escape);
  const ImGuiID active = ImGui::GetActiveID();
  // An active widget outside `enter_fields` counts as none focused, so Enter still confirms.
  const bool none_focused =
      active == 0 || std::find(enter_fields.begin(), enter_fields.end(), active) == enter_fields.end();
  return {enter && !enter_disabled && none_focused, none_focused, escape};
}

}  // namespace quarn::gui
