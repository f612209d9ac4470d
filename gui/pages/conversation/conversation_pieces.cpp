/*
 * Draws the conversation's small controls with ImGui and enters the clickable ones in the frame's
 * ItemTable. Each of those submits its ImGui item first and is recorded straight after, because
 * the record takes the rectangle of whatever item came last. The hover text relies on the same
 * last item, so it belongs directly after the control it explains.
 */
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
  // The label is drawn as plain text over an empty selectable, so nothing in it (a "##" in a handle
  // the hub sent) is read as an identity.
  ImGui::PushID(std::string(id).c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The hidden label "##entry" measures nothing, so the width comes from the real text, with
  // anything after a "##" counted in.
  const bool chosen = ImGui::Selectable("##entry", false, 0, ImVec2(ImGui::CalcTextSize(label.c_str(), nullptr, false).x, 0));
  // A forward target's label is a handle and not a translation, so its key stays empty.
  record_last_item(items, id, id.starts_with("chat.forward_to.") ? std::string_view() : id, label, true);
  const ImU32 ink = colour ? IM_COL32(colour->r, colour->g, colour->b, colour->a) : ImGui::GetColorU32(ImGuiCol_Text);
  ImGui::GetWindowDrawList()->AddText(at, ink, label.data(), label.data() + label.size());
  ImGui::PopID();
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
  // The length goes in as the precision because a string_view need not end in a null.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace quarn::gui
