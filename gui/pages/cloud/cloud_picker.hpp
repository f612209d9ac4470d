#pragma once
// The move/copy destination picker: opening it on the rows, the folder listings of its tree, its
// own new folder, and its window's body (the tree, the reason a folder is refused, the new-folder
// row and the buttons). The body only draws and records one action.

#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The picker body's least width, in points.
inline constexpr float CLOUD_PICKER_WIDTH = 440;

// The picker on the rows' items, showing `cwd` with the root and every folder down to it open;
// their listings asked for root first. Nothing for rows that name no item.
void open_picker(CloudTab& tab, GuiApp& app, const RowList& rows, bool is_move);

// The folders `open_picker` opens for `cwd`: the root, then each folder on the way down.
std::vector<std::string> picker_chain(std::string_view cwd);

// The tree's root row: "Cloud" with the empty path at `depth`'s indent, its arrow toggling the root
// (PickerExpand) and its name opening it (PickerOpen).
void picker_root_row(const PickerState& picker, ItemTable& items, CloudSlot& slot, int depth);

// Why the picker's folder cannot take its items, or none when it can (or while a folder is made).
std::optional<std::string> picker_refusal(const PickerState& picker);

}  // namespace quarn::gui
