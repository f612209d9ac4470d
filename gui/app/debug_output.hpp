#pragma once
// What tests and people debugging the window read from outside: with QUARN_GUI_DEBUG_DIR set, each
// frame replaces items.json there (frame number, window position, the kit's items and labels).

#include <filesystem>
#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// QUARN_GUI_DEBUG_DIR when set to a non-blank value.
std::optional<std::filesystem::path> gui_debug_dir();

// The frame's items as items.json holds them.
std::string debug_items_json(const GuiApp& app, const Frame& frame);

// Replaces items.json in the debug folder (mode 0600, by rename); nothing without the folder.
// A failed write is dropped: the window never stops for its debug output.
void write_debug_items(const GuiApp& app, const Frame& frame);

}  // namespace quarn::gui
