#pragma once
// The navigation entries inside the left panel.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Draws the entries and acts on clicks: pages through switch_page, views by setting one view flag
// and clearing the others, and the collapse toggle.
void draw_sidebar(GuiApp& app);

}  // namespace quarn::gui
