#pragma once
// The central panel's content: the open view, or the current page when no view is open.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

void draw_page_area(GuiApp& app, bool transfer_running);

}  // namespace quarn::gui
