#include "gui/pages/conversation/conversation_pieces.hpp"

#include <imgui.h>

#include "gui/pages/frames.hpp"

namespace quarn::gui {

void record_last_item(ItemTable& items, std::string_view id, std::string_view key, std::string_view label,
                      bool enabled) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::string(id), std::string(key), std::string(label), {min.x, min.y, size.x, size.y}, enabled});
}

bool menu_entry(ItemTable& items, std::string_view id, const std::string& label, std::optional<Rgba> colour) {
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(colour->r, colour->g, colour->b, colour->a));
  // The label is drawn whole (a "##" in a handle stays text): the identity is pushed apart.
  ImGui::PushID(std::string(id).c_str());
  const bool chosen = ImGui::Selectable(label.c_str(), false);
  ImGui::PopID();
  if (colour) ImGui::PopStyleColor();
  record_last_item(items, id, id.starts_with("chat.forward_to.") ? std::string_view() : id, label, true);
  return chosen;
}

void menu_separator() {
  const float gap = 6 * pt_scale();
  ImGui::Dummy(ImVec2(0, gap / 2));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, gap / 2));
}

bool close_glyph_button(ItemTable& items, std::string_view id) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4 * pt_scale(), 2 * pt_scale()));
  ImGui::PushID(std::string(id).c_str());
  const bool clicked = ImGui::Button(std::string(GLYPH_CLOSE).c_str());
  ImGui::PopID();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  record_last_item(items, id, {}, GLYPH_CLOSE, true);
  return clicked;
}

void hover_text(std::string_view text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace quarn::gui
