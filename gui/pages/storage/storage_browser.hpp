#pragma once
// The connected browser of the storage page: the path bar, the search and sort row with the rows
// it keeps, the listing table with its cells, row menu and rename row, the toolbar, the listing
// spinner, the empty folder, the bucket prompt and the connection's header buttons. The pieces
// only choose a StorageAction (and edit the search, sort and rename texts); the frame carries the
// action out after drawing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/repaint.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// A button filled with `fill` and white text; rounded by `rounding` points when above 0.
bool filled_button(ItemTable& items, std::string_view key, const std::string& label, Rgba fill, bool enabled,
                   float rounding = 0);

// Nothing runs that the browser waits for: no connect, listing, measurement, item operation or
// upload check (the bucket creation aside).
bool storage_browser_busy(const StorageView& view);
// Items may change: nothing busy at all and no transfer running.
bool storage_may_change(const StorageView& view);

// The indices into `entries` the browser shows: those whose lower-cased name holds the trimmed,
// lower-cased filter, folders first, by name or by size (the other breaking ties), reversed for
// descending.
std::vector<std::size_t> filtered_storage_rows(const std::vector<RemoteEntry>& entries, std::string_view filter,
                                               bool by_size, bool ascending);
// The same for the view, kept between frames while listing, filter and order stay.
const std::vector<std::size_t>& storage_rows(StorageView& view);

// "root / a / b": the root button (the bucket), a button per folder above, the current one as text.
void draw_path_bar(const StorageView& view, ItemTable& items, StorageAction& action, bool busy);
// The search field (Ctrl+F focuses it while `enabled`) and the Name and Size toggles.
void draw_search_sort_row(StorageView& view, ItemTable& items, bool enabled);
// Header, separator and the clipped rows of `storage_rows`, leaving `below` points under it.
void draw_listing_table(StorageView& view, ItemTable& items, StorageAction& action, bool busy, bool may_change,
                        float below = 0);
// A listed item's name: a folder's opens it (not while `busy`), a file's is text.
void draw_storage_name_cell(ItemTable& items, const RemoteEntry& entry, bool busy, StorageAction& action,
                            float width, float height);
// The "•••" button of a row and its menu: download, rename (objects only) and delete.
void draw_item_menu_button(ItemTable& items, const RemoteEntry& entry, std::size_t index, bool busy,
                           bool may_change, StorageAction& action);
// "Rename “{name}” to:", the field, Rename and Cancel; Enter and Escape in the field.
void draw_rename_row(StorageView& view, ItemTable& items, StorageAction& action, bool enabled);
// Upload file, upload folder and new folder.
void draw_browser_toolbar(ItemTable& items, bool busy, StorageAction& action);
// A spinner and "listing…".
void listing_spinner(ItemTable& items);
// "(empty)", its hint and the upload and new-folder buttons, centred.
void empty_listing_hint(ItemTable& items, bool busy, StorageAction& action);
void draw_empty_listing_area(ItemTable& items, bool busy, StorageAction& action);
// The new folder's name field with Create and Cancel.
void draw_new_folder_row(StorageView& view, ItemTable& items, StorageAction& action, bool enabled);

// The connection's buttons, right to left: "•••", then Disconnect, Cancel or Connect.
void draw_connection_actions(ItemTable& items, std::uint32_t index, bool connected, bool connecting, bool may_change,
                             bool op_busy, StorageAction& action);
// The selected connection's name and provider on the left, its buttons on the right.
void draw_connection_header(const StorageView& view, ItemTable& items, StorageAction& action);

// The browser of the open connection, top to bottom: a separator, the path bar, the toolbar, the
// framed save-to line, the "Connection settings" section (closed at first), the search and sort row,
// the listing (its spinner, its table or the empty folder), the rename and new-folder rows, then the
// running transfers. F5 refreshes while `enabled` and not busy.
void draw_storage_browser(StorageView& view, ItemTable& items, StorageAction& action, bool enabled,
                          const RepaintHandle& repaint);

}  // namespace quarn::gui
