#pragma once
// The application's own icon as an image in the window, and the sidebar header's two small buttons
// that collapse and expand it.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The icon's texture, made from render_app_icon's pixels as "app-icon" the first time and kept for
// the run; none while the frame cannot make textures.
std::optional<KeptTexture> draw_app_icon(GuiApp& app, Frame& frame);

struct PointSize {
  float width = 0;
  float height = 0;
  friend bool operator==(const PointSize&, const PointSize&) = default;
};
// A picture of width × height pixels scaled to fit a box of `box` points, keeping its shape; a
// factor that is not finite counts as 1.
PointSize fit_in_box(int width, int height, float box);

// The icon, fitted in 24 × 24 pt with rounded corners; true when clicked or activated by keyboard.
bool app_icon_button(ItemTable& items, const KeptTexture& icon);
// A 30 × 30 pt button of three lines; sets `flag` when clicked or activated by keyboard.
void menu_icon_button(ItemTable& items, bool& flag);

}  // namespace quarn::gui
