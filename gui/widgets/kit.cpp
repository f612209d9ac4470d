/*
 * Draws the kit's buttons and labels through ImGui and records each in the caller's item table as
 * it goes. A button is as large as its text and padding, with a floor from Metrics times the
 * default font's scale. The record takes its rectangle from ImGui's last item, so no other item
 * may be drawn between the button and the reading of that rectangle.
 */
#include "gui/widgets/kit.hpp"

#include <string>

#include <imgui.h>

#include "gui/widgets/layout.hpp"

namespace quarn::gui {

namespace {

// The body font is made at 15 pt times the content scale, whatever font is pushed now.
float body_scale() {
  const ImFont* body = ImGui::GetIO().FontDefault;
  // A default font of 30 px gives 30 / 15 = 2; with no default font set the scale is 1.
  return body ? body->FontSize / 15.0f : 1.0f;
}

}  // namespace

float kit_button_width(std::string_view label) {
  const ImVec2 text_size = ImGui::CalcTextSize(label.data(), label.data() + label.size(), true);
  // Has to stay the same formula as the width in kit_button, or buttons placed by it miss their
  // edge.
  return std::max(text_size.x + 2 * ImGui::GetStyle().FramePadding.x, Metrics::interact_width * body_scale());
}

bool kit_button(ItemTable& items, std::string_view key, std::string_view label, bool enabled) {
  const std::string id = std::string(key.empty() ? label : key);
  const std::string text = std::string(label) + "##" + id;
  const float scale = body_scale();
  // The true argument leaves the "##" part, which ImGui does not draw, out of the measurement.
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str(), nullptr, true);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size(std::max(text_size.x + 2 * style.FramePadding.x, Metrics::interact_width * scale),
                    std::max(text_size.y + 2 * style.FramePadding.y, Metrics::interact_height * scale));
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(text.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
  items.add_item({id, std::string(key), std::string(label), {min.x, min.y, rect.x, rect.y}, enabled});
  return clicked && enabled;
}

bool keyboard_activated() {
  if (!ImGui::IsItemFocused()) return false;
  for (const ImGuiKey_ key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter, ImGuiKey_Space})
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false)) return true;
  return false;
}

void kit_label(ItemTable& items, std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  items.add_text(std::string(text));
}

}  // namespace quarn::gui
