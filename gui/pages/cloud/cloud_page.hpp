#pragma once
// The cloud page's main panel and its pieces: the view switch, the sign-in and waiting states, the
// banners, the toolbar, the breadcrumbs, the HTTPS lane row, the file list with its rows, cells
// and row menu, and the files view's keyboard shortcuts. Every piece draws from the record and
// answers only through the frame's slot.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// File list geometry, in points.
inline constexpr float CLOUD_NAME_MIN = 180;
inline constexpr float CLOUD_SIZE_WIDTH = 90;
inline constexpr float CLOUD_MODIFIED_WIDTH = 150;
inline constexpr float CLOUD_ACTIONS_WIDTH = 100;
inline constexpr float CLOUD_HEADER_HEIGHT = 24;
inline constexpr float CLOUD_ROW_HEIGHT = 28;
inline constexpr float CLOUD_LIST_MIN_HEIGHT = 160;
// The transfer list scrolls past this height.
inline constexpr float CLOUD_TRANSFERS_MAX_HEIGHT = 150;
// The clipboard names the paste button's hover text lists before "…".
inline constexpr std::size_t CLOUD_PASTE_NAMES = 12;

// Any of the tab's blocking flags.
bool cloud_busy(const CloudTab& tab);
// The Name column for `available` points of panel width: the rest after the other three, at least 180.
float cloud_name_column_width(float available);
// The list's most height for `left` points under its separator: 12 less, at least 160.
float cloud_list_max_height(float left);

// What the files view's keyboard gave this frame.
struct CloudKeys {
  bool copy = false, cut = false, paste = false;  // Ctrl+C, Ctrl+X, Ctrl+V
  bool escape = false, enter = false, del = false, f2 = false;
};
// This frame's keys as the shortcuts read them (letters through the backend's key map, Ctrl held).
CloudKeys cloud_keys_pressed();
// The shortcut's action: while renaming only Escape counts; otherwise the first rule that holds.
std::optional<CloudAction> cloud_shortcut(const CloudTab& tab, bool busy, const CloudKeys& keys);
// Whether the shortcuts are read at all: panel enabled, no dialog, speed test closed, no focus.
bool cloud_shortcuts_live(const CloudTab& tab, bool modal_open);

// The paste button's hover text; none for an empty clipboard.
std::optional<std::string> cloud_paste_hover(const std::vector<ItemRef>& clipboard, bool cut);
// The breadcrumbs' folders below the root: each segment's name and the path up to it.
struct Crumb {
  std::string name;
  std::string path;
};
std::vector<Crumb> cloud_crumbs(std::string_view cwd);
// A row menu's multi-row targets: the selection when it holds `row`, else the row alone.
RowList cloud_menu_targets(const std::set<std::size_t>& selection, std::size_t row);
// The lane shown for a stored mode: the unset mode counts as HTTP/1.1.
std::uint8_t cloud_shown_http_mode(std::uint8_t mode);

// --- Pieces, inside a frame ---

void cloud_toolbar(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy);
void cloud_breadcrumbs(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy);
void cloud_signin_needed(ItemTable& items, CloudSlot& slot);
void cloud_http_mode_row(CloudTab& tab, ItemTable& items, CloudSlot& slot, bool busy);
// The modification time in UTC, or "—" without one, in a cell of that size (points).
void modified_cell(ItemTable& items, float width, float height, std::optional<std::int64_t> modified);
// The list: header, separator, the scrolling rows; `name_width` in points.
void cloud_list_view(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy, float name_width);
// The row menu's entries for `row`.
void cloud_row_menu_items(const CloudTab& tab, ItemTable& items, CloudSlot& slot, std::size_t row);
// The Transfers section's rows; the id of the transfer whose Cancel was used goes to `cancelled`.
void transfers_section_body(const std::vector<TransferSlot>& transfers, ItemTable& items,
                            std::optional<std::uint64_t>& cancelled);
// The centred frame, at least 130 points high, around the empty folder's body.
void empty_folder_frame(ItemTable& items, CloudSlot& slot, bool busy);
// The speed-test window closed: a running test aborted first.
void close_cloud_speedtest(CloudTab& tab);

}  // namespace quarn::gui
