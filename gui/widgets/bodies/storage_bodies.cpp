#include "gui/widgets/bodies/storage_bodies.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

float pt() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f; }
ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// White text on the removal fill.
bool removal_button(ItemTable& items, std::string_view key, const std::string& label) {
  ImGui::PushStyleColor(ImGuiCol_Button, col(STORAGE_REMOVE_FILL));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, col(Rgba{200, 58, 68, 255}));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, col(Rgba{160, 40, 50, 255}));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  const bool clicked = kit_button(items, key, label);
  ImGui::PopStyleColor(4);
  return clicked;
}

std::optional<StorageAnswer> confirm_or_cancel(ItemTable& items, std::string_view key, const std::string& label) {
  std::optional<StorageAnswer> answer;
  if (removal_button(items, key, label)) answer = StorageAnswer::Confirm;
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) answer = StorageAnswer::Cancel;
  return answer;
}

// A body `width_pt` wide whose texts wrap inside it.
template <class Body>
void wrapped(float width_pt, Body body) {
  const float w = width_pt * pt();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
  ImGui::Dummy(ImVec2(w, 0));
  body();
  ImGui::PopTextWrapPos();
}

void wrapped_text(ItemTable& items, const std::string& text) {
  items.add_text(text);
  ImGui::TextWrapped("%s", text.c_str());
}

}  // namespace

std::string storage_up_label() { return translate_or("s3.nav_up", "\xE2\xAC\x86 Up"); }

std::optional<StorageToolbarClick> storage_toolbar_buttons(ItemTable& items, bool busy, bool at_root) {
  std::optional<StorageToolbarClick> clicked;
  if (kit_button(items, "s3.refresh", icon_glyph(Icon::Refresh), !busy)) clicked = StorageToolbarClick::Refresh;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string tip = translate_or("s3.refresh", "Refresh") + " (F5)";
    ImGui::SetTooltip("%s", tip.c_str());
    items.add_text(tip);
  }
  if (at_root) return clicked;
  ImGui::SameLine();
  if (kit_button(items, "s3.up", storage_up_label(), !busy)) clicked = StorageToolbarClick::Up;
  return clicked;
}

float storage_toolbar_width(bool at_root) {
  // The widths kit_button gives them, so the last one ends at the edge.
  float width = kit_button_width(icon_glyph(Icon::Refresh));
  if (!at_root) width += ImGui::GetStyle().ItemSpacing.x + kit_button_width(storage_up_label());
  return width;
}

std::optional<StorageAnswer> remove_integration_buttons(ItemTable& items) {
  return confirm_or_cancel(items, "s3.remove_integration_confirm",
                           translate_or("s3.remove_integration_confirm", "Remove integration"));
}

std::optional<StorageAnswer> delete_object_buttons(ItemTable& items) {
  return confirm_or_cancel(items, "common.delete", translate_or("common.delete", "Delete"));
}

std::optional<StorageAnswer> delete_object_body(ItemTable& items, std::string_view name, std::string_view key,
                                                bool folder) {
  std::optional<StorageAnswer> answer;
  wrapped(420, [&] {
    kit_label(items, name);
    if (fonts().mono) ImGui::PushFont(fonts().mono);
    kit_label(items, key);
    if (fonts().mono) ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 8 * pt()));
    wrapped_text(items, folder ? translate_or("s3.delete_folder_body",
                                              "Every object under this folder prefix will be permanently deleted. "
                                              "This cannot be undone.")
                               : translate_or("s3.delete_object_body",
                                              "This object will be permanently deleted. This cannot be undone."));
    ImGui::Dummy(ImVec2(0, 12 * pt()));
    ImGui::BeginGroup();
    answer = delete_object_buttons(items);
    ImGui::EndGroup();
  });
  return answer;
}

void upload_conflict_body(ItemTable& items, std::string_view name, bool folder, const std::function<void()>& buttons) {
  wrapped(420, [&] {
    strong_label(items, name);
    wrapped_text(items, translate_or("s3.remote_conflict_body",
                                     "Replace the remote item, keep both with a numbered name, or cancel the upload."));
    if (folder)
      wrapped_text(items, translate_or("s3.replace_folder_hint",
                                       "Replacing a folder merges its contents and replaces files with matching names."));
    ImGui::Dummy(ImVec2(0, 12 * pt()));
    if (buttons) buttons();
  });
}

}  // namespace quarn::gui
