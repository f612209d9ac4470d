#pragma once
// The Connection window the status bar's path indicator opens, and the compression row of the send
// list and the settings' connection group.

#include <string>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// While `connection_window_open`: the dimmed backdrop and the window with the current path and the
// transport choice (greyed while a transfer runs); Escape, the title bar's close and OK close it.
void draw_connection_window(GuiApp& app);

// The compression switch's tip: the next-transfer note first while a transfer runs.
std::string compress_tip(bool busy);

}  // namespace quarn::gui
