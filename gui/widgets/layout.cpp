#include "gui/widgets/layout.hpp"

#include <imgui.h>

namespace quarn::gui {

void apply_base_style(ImGuiStyle& style, float scale) {
  style = ImGuiStyle();
  style.WindowPadding = ImVec2(Metrics::window_margin, Metrics::window_margin);
  style.ItemSpacing = ImVec2(Metrics::item_spacing_x, Metrics::item_spacing_y);
  style.FramePadding = ImVec2(Metrics::button_padding_x, Metrics::button_padding_y);
  style.ScaleAllSizes(scale);
}

void begin_panel(const char* name, PanelRect rect, PanelLook look) {
  constexpr ImGuiWindowFlags PANEL = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::SetNextWindowPos(ImVec2(rect.x, rect.y));
  ImGui::SetNextWindowSize(ImVec2(rect.width, rect.height));
  const Rgba f = look.fill;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(f.r / 255.0f, f.g / 255.0f, f.b / 255.0f, f.a / 255.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(look.margin_x, look.margin_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The window is cleared to the palette's panel fill before the panels draw, so a panel of that
  // fill paints no background: under a software rasteriser a full-window blend is most of a frame.
  ImGui::Begin(name, nullptr, f == current_palette().panel_fill ? PANEL | ImGuiWindowFlags_NoBackground : PANEL);
}

void end_panel() {
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

}  // namespace quarn::gui
