#pragma once
// The central panel's content: the firewall strip, then the one view the selection names: the
// start page with its footer, a covering view, or the current page, each under its heading.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void draw_page_area(GuiApp& app, Frame& frame, bool transfer_running);

// 4 pt, then on Send and Receive the page's action row, or the plain heading while a transfer of
// the other page runs; then 10 pt.
void draw_tab_heading(GuiApp& app, Frame& frame, bool transfer_running);

}  // namespace quarn::gui
