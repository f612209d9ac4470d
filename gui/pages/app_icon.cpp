/*
 * Draws two clickable icons, the application's picture and a three-line menu, as invisible buttons
 * with the image painted over them. draw_app_icon makes the picture's texture and keeps it in
 * GuiApp, in the form app_icon_button takes. Both buttons record their rectangle and accept the
 * keyboard as well as the mouse.
 */
#include "gui/pages/app_icon.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/launch/app_icon.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

float points() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f; }

ImU32 colour(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Reads the last submitted item, so it must follow its button before another widget is added.
void record(ItemTable& items, const char* id) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({id, "", "", {min.x, min.y, size.x, size.y}, true});
}

// A click, or the keyboard's activation while it has the focus.
bool activated(bool clicked) { return clicked || keyboard_activated(); }

}  // namespace

std::optional<KeptTexture> draw_app_icon(GuiApp& app, Frame& frame) {
  if (!app.app_icon && frame.make_texture) {
    const IconImage image = render_app_icon();
    const std::uintptr_t id = frame.make_texture("app-icon", image.width, image.height, image.rgba.data());
    // An id of 0 means no texture was made. app_icon then stays empty and the next call tries
    // again.
    if (id != 0) app.app_icon = KeptTexture{id, image.width, image.height};
  }
  return app.app_icon;
}

PointSize fit_in_box(int width, int height, float box) {
  // The smaller factor keeps the proportions: 512 × 256 in a box of 24 gives 24 × 12. A 12 × 12
  // image is enlarged to 24 × 24. When both sides are 0 the factor is infinite, so it becomes 1.
  float factor = std::min(box / static_cast<float>(width), box / static_cast<float>(height));
  if (!std::isfinite(factor)) factor = 1;
  return {static_cast<float>(width) * factor, static_cast<float>(height) * factor};
}

bool app_icon_button(ItemTable& items, const KeptTexture& icon) {
  const PointSize fit = fit_in_box(icon.width, icon.height, 24);
  const float pt = points();
  const ImVec2 size(fit.width * pt, fit.height * pt);
  const bool clicked = ImGui::InvisibleButton("##app_icon_button", size);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddImageRounded(reinterpret_cast<ImTextureID>(icon.id), min, max, ImVec2(0, 0),
                                              ImVec2(1, 1), IM_COL32_WHITE, 6 * pt);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  record(items, "app_icon_button");
  return activated(clicked);
}

void menu_icon_button(ItemTable& items, bool& flag) {
  const float pt = points();
  const bool clicked = ImGui::InvisibleButton("##menu_icon_button", ImVec2(30 * pt, 30 * pt));
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  if (ImGui::IsItemHovered()) {
    // Painted before the lines, so the hover background lies beneath them.
    draw->AddRectFilled(min, max, colour(p.hovered.bg_fill), 5 * pt);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
  // At scale 1 the lines are 15 wide and sit at heights 10, 15 and 20 of the 30-point button.
  for (float dy : {-5.0f, 0.0f, 5.0f})
    draw->AddLine(ImVec2(c.x - 7.5f * pt, c.y + dy * pt), ImVec2(c.x + 7.5f * pt, c.y + dy * pt), colour(p.text), 1.5f * pt);
  record(items, "menu_icon_button");
  // A click just sets the flag; clearing it is left to the caller.
  if (activated(clicked)) flag = true;
}

}  // namespace quarn::gui
