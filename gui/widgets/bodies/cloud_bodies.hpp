#pragma once
// Small drawings of the cloud page and of the requests view that shares its connecting line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

class RepaintHandle;

enum class CloudView : std::uint8_t { Files, Shares };
// "Files" and "Shared links ({n})" as two tabs, the shown view's selected; the tab clicked, if any.
std::optional<CloudView> cloud_view_tabs(ItemTable& items, bool shares_shown, std::size_t share_count, Rgba accent);

// While the connection to the hub is made or has failed: a spinner beside "connecting to your
// cloud…" in the heading style; with an error, 8 pt below, "✕ " and the error in the error colour
// and a Retry button recorded under `retry_key`. True when Retry was clicked.
bool cloud_connection_row(ItemTable& items, const std::optional<std::string>& error, const RepaintHandle* repaint,
                          std::string_view retry_key);

// One header cell of a file list or of the shares table: exactly `width_pt` wide and 24 pt tall,
// the title centred in its height and clipped to the cell, in the text colour or, `strong`, in the
// emphasised one.
void column_header_cell(ItemTable& items, float width_pt, std::string_view title, bool strong = false);

inline constexpr float SHARE_ACCESS_WIDTH = 120, SHARE_DOWNLOADS_WIDTH = 120, SHARE_EXPIRY_WIDTH = 130,
                       SHARE_COPY_WIDTH = 44, SHARE_ACTIONS_WIDTH = 85;
// The shares table's header row: "Shared item" `first_column_pt` wide, then Access, Downloads,
// Expiry, the copy button's empty cell and Actions at their fixed widths.
void shares_table_header(ItemTable& items, float first_column_pt);
// The shares table's Expiry header cell, `width_pt` wide.
void expiry_column_header(ItemTable& items, float width_pt);

// The account window's plan: "Plan: {PLAN}" with the plan's name in upper case and, when the
// account's largest file is known, "· Max file size: {limit}" beside it in weak text.
void plan_line(ItemTable& items, std::string_view plan, const std::optional<std::string>& max_file_size);

// The revoke question's text: the English stands in every language.
std::string revoke_share_text(std::string_view path);

}  // namespace quarn::gui
