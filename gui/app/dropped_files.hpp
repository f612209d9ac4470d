#pragma once
// Dropped files and the drop overlay.

#include <optional>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Scans into the send list or uploads into the cloud folder.
void handle_dropped_files(GuiApp& app, Frame& frame);
// While files are dragged over a page that takes them.
void draw_drop_overlay(GuiApp& app, Frame& frame);

// The overlay's line for the page shown, or none where a drop does nothing.
std::optional<std::string> drop_overlay_hint(const GuiApp& app);
// "Drop to upload into “{folder}”" for the cloud folder `cwd` (the root's name when its last
// part is empty).
std::string cloud_drop_hint(std::string_view cwd);

}  // namespace quarn::gui
