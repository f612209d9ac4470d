/*
 * Draws a text wrapped and records it in the item table, so headless frames can find it.
 */
#include "gui/security/texts.hpp"

#include <string>

#include <imgui.h>

namespace quarn::gui {

void wrapped_text(ItemTable& items, std::string_view text, bool weak) {
  if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  // A view need not end in a zero byte, but %s needs one.
  const std::string owned(text);
  ImGui::TextWrapped("%s", owned.c_str());
  if (weak) ImGui::PopStyleColor();
  items.add_text(owned);
}

}  // namespace quarn::gui
