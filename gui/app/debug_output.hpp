#pragma once
// What tests and people debugging the window read from outside, with QUARN_GUI_DEBUG_DIR set: the
// file `frame` holds the number of the frame last drawn, replaced each frame; items.json (the
// number of the frame that wrote it, window position, the kit's items and labels) is replaced only
// by a frame whose items, labels or window position differ from those it holds; input.log gets a
// line for each mouse button that went down or up (the pointer, the item under it, the window and
// the item that took it).

#include <filesystem>
#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// QUARN_GUI_DEBUG_DIR when set to a non-blank value.
std::optional<std::filesystem::path> gui_debug_dir();

// The frame's items as items.json holds them, without the frame number.
std::string debug_items_json(const GuiApp& app, const Frame& frame);

// Writes the frame number, and items.json when it changed (both mode 0600, by rename); nothing
// without the folder. A failed write is dropped (and items.json tried again by the next frame):
// the window never stops for its debug output.
void write_debug_items(GuiApp& app, const Frame& frame);

}  // namespace quarn::gui
