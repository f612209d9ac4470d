#pragma once
// The drawing pieces of the transfer panel: the panel's entry in the page, the send list and its
// rows, the add-folder button, the code-style drop-down, the area of the @tag field, and the row of
// the toast.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/pages/transfer_panel.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

inline constexpr float REMOVE_BUTTON_PT = 36;
inline constexpr float CODE_STYLE_PT = 120;

// The panel where the page's cursor stands: the grid sized from the room left (form width less
// 470, at least 280; list height less 150, within 120 to 520).
void transfer_panel_entry(GuiApp& app, Frame& frame, bool busy, bool tag_mode);

// One row per entry, in list order; a remove button writes its entry's id into `remove`.
void send_file_list(GuiApp& app, const std::vector<EntryView>& entries, std::optional<std::uint64_t>& remove);
// "×" (36 × 36 pt, tip "Delete"), the folder part, the name (tip: the relative path, else the
// name), the size and, while hashing, a spinner with "hashing…" and the time left.
void send_file_row(GuiApp& app, const EntryView& entry, std::optional<std::uint64_t>& remove);

// "Add folder…"; a click sets `request`.
void add_folder_button(ItemTable& items, bool& request);

// The 120 pt Words/Random drop-down, closed and inert while the form may not be edited.
void code_style_picker(ItemTable& items, bool editable, bool& words);

// The @tag area: the room left less 20 pt, held within 300 to 560 pt; then the field in it.
float tag_target_area_width(float available_pt);
void tag_target_area(GuiApp& app, const TagTargetCell& cell);

// The toast's content as one row.
void toast_row(std::string_view text);

}  // namespace quarn::gui
