#pragma once
// The frame's palette: light or dark by the theme setting and the desktop's preference, written
// into the active style.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// "dark" and "light" (exactly) choose; anything else follows the desktop, and an unknown
// preference keeps the palette of the previous frame.
bool choose_dark_palette(const GuiApp& app, SystemTheme system);
void apply_palette(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
