#pragma once
// The requests page's body and its pieces: the tab row, the sign-in, connecting and plan cards, the
// message banners, the portal toolbar and table, the package table, and the folder picker's path
// bar. The pieces read the page record and write at most one PageAction into the frame's slot;
// none of them changes the page or starts work itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/state/request_tab.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// Column widths and row heights of the two tables (points).
inline constexpr float PORTAL_ROW_HEIGHT = 28;
inline constexpr float PACKAGE_ROW_HEIGHT = 34;
inline constexpr float REQUEST_HEADER_HEIGHT = 24;
inline constexpr float PORTAL_COLUMNS[] = {44, 0, 100, 100, 150, 140, 80, 40, 60};  // 0: the name column
inline constexpr float PACKAGE_COLUMNS[] = {0, 150, 80, 90, 110, 50, 80, 60};       // 0: the sender column
// A row's frame: 4 points inside at the sides, 5 above and below.
inline constexpr float ROW_MARGIN_X = 4, ROW_MARGIN_Y = 5;

// Whole Unix seconds on the application's clock; 0 before 1970.
std::int64_t requests_now();
// A load runs or a portal or package change is under way.
bool requests_busy(const RequestTab& tab);

struct ActivePortal {
  std::string token, name;
};
// The portals that take uploads now: enabled, not revoked, no expiry or one later than `now`.
std::vector<ActivePortal> active_portals(const std::vector<records::Portal>& portals, std::int64_t now);

// The name and sender columns from the width available (points), and the rows' area from the
// height left.
float portal_name_width(float available);
float package_sender_width(float available);
float requests_table_height(float left);

// 0 for a plan without portals, 1 basic, 2 premium, 3 max.
int plan_tier(std::string_view plan);

// The packages tab's label: the count of unseen packages when there are any.
std::string packages_tab_label(std::size_t unseen);
// The small word after a portal's name: "deleted", "expired", "disabled", or none.
std::optional<std::string> portal_status_word(const records::Portal& portal, bool expired);
// The sender cell's lines: the main one, then the secondary ones.
std::vector<std::string> package_sender_lines(const records::Package& package);
// The status column's word and its colour: "other" (untranslated, weak) for a status this version
// does not know.
std::string package_status_text(records::PackageStatus status);
Rgba package_status_colour(records::PackageStatus status);
// A byte count as format_bytes takes it: above the largest signed 64-bit number, that number.
std::int64_t capped_bytes(std::uint64_t bytes);
// A tooltip's body: a label wrapping at the theme's tooltip width.
void draw_tooltip_text(ItemTable& items, const std::string& text);
// "never", or the expiry in UTC.
std::string portal_expiry_text(const records::Portal& portal);

// The picker's path bar: the folder names of `path` with the path each opens.
struct Crumb {
  std::string name, path;
};
std::vector<Crumb> picker_crumbs(std::string_view path);

// --- Pieces ---

void request_tabs(ItemTable& items, const RequestTab& tab, PageSlot& slot);
void sign_in_notice(ItemTable& items, bool signed_in, PageSlot& slot);
void sign_in_gate_buttons(ItemTable& items, bool signed_in, PageSlot& slot);
void requests_connecting(ItemTable& items, const std::optional<std::string>& error, PageSlot& slot,
                         const RepaintHandle* repaint);
void requests_locked_notice(ItemTable& items);
void error_notice_row(ItemTable& items, std::string_view error, PageSlot& slot);
void warning_notice_row(ItemTable& items, std::string_view warning, PageSlot& slot);
void success_line(ItemTable& items, std::string_view text);
void portal_toolbar(ItemTable& items, bool busy, PageSlot& slot, const std::vector<ActivePortal>& active,
                    bool portals_loading, bool show_deleted, const RepaintHandle* repaint);
void portal_table_header(ItemTable& items, float name_width);
void portal_row_cells(ItemTable& items, const records::Portal& portal, bool expired, bool busy, float name_width,
                      PageSlot& slot);
void portal_row_menu(ItemTable& items, const records::Portal& portal, PageSlot& slot);
void packages_heading(ItemTable& items, bool loading, bool busy, PageSlot& slot, const RepaintHandle* repaint);
void package_table_header(ItemTable& items, float sender_width);
void package_row(ItemTable& items, const records::Package& package, bool busy, float sender_width, PageSlot& slot);
void package_menu(ItemTable& items, const records::Package& package, PageSlot& slot);
void picker_breadcrumb(ItemTable& items, std::string_view path, PageSlot& slot);
// One received package on the activity page's card: sender and title, files and size, when it
// arrived, and "Open in qCloud" for a package with a folder, which appends the folder.
void draw_received_package_summary(ItemTable& items, const records::Package& package,
                                   std::vector<std::string>& folders_to_open);

}  // namespace quarn::gui
