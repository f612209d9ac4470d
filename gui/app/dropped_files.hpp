#pragma once
// Dropped files and the drop overlay.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Scans into the send list or uploads into the cloud folder.
void handle_dropped_files(GuiApp& app, Frame& frame);
// While files are dragged over a page that takes them.
void draw_drop_overlay(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
