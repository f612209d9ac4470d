#pragma once
// Small drawings of the cloud page and of the requests view that shares its connecting line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/widgets/dialog_keys.hpp"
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

// What a folder row of a cloud folder tree was asked for this frame.
enum class TreeRowClick : std::uint8_t { None, Toggle, Open };
// One folder row of a cloud folder tree: 16 pt of indent per level of `depth`, a small button
// (at least 18 × 20 pt) showing "▾" while `expanded`, else "▸", then the folder glyph and `name`
// as a selectable, selected while `path` is `open_path` byte for byte. The button is recorded as
// "<id_prefix>_toggle.<path>", the name as "<id_prefix>_folder.<path>".
TreeRowClick cloud_tree_row(ItemTable& items, std::string_view id_prefix, int depth, bool expanded,
                            const std::string& path, std::string_view open_path, std::string_view name);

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

// The height of a share card's details line, in points.
inline constexpr float SHARE_DETAILS_HEIGHT = 16;
// The lower part of one share card: "{path} · created {date}" in 11.5 pt weak text, the date the
// share's creation time in UTC, clipped to `width_pt`.
void share_card_details(ItemTable& items, std::string_view path, std::int64_t created_at, float width_pt);

// The account window's plan: "Plan: {PLAN}" with the plan's name in upper case and, when the
// account's largest file is known, "· Max file size: {limit}" beside it in weak text.
void plan_line(ItemTable& items, std::string_view plan, const std::optional<std::string>& max_file_size);

// The revoke question's text: the English stands in every language.
std::string revoke_share_text(std::string_view path);

// How the page asking a question draws its buttons and reads its keys, so that focus and key
// routing stay the page's. `button` draws one button (its key, its label, whether it is the one
// the question's window focuses first, a text colour) and answers whether it was used; `keys`,
// called once after the buttons, answers this frame's Enter and Escape for the question.
struct QuestionButtons {
  std::function<bool(std::string_view key, std::string_view label, bool focused_first, std::optional<Rgba> colour)>
      button;
  std::function<DialogKeys()> keys;
};

// The revoke question: its text (the English in every language), 8 pt, then Revoke (in the
// error colour, focused first) and Cancel. Enter answers Revoke, Escape Cancel; a button used
// this frame wins over the keys.
enum class RevokeChoice : std::uint8_t { Revoke, Cancel };
std::optional<RevokeChoice> revoke_share_body(ItemTable& items, std::string_view path, const QuestionButtons& buttons);

// A cloud download's name clash in the download folder: "“{name}” already exists in the download
// folder.", `detail` in weak text under it, 6 pt, the question, 8 pt, then Replace, Keep both
// (focused first) and Cancel. Enter answers Keep both, Escape Cancel; a button used this frame
// wins over the keys.
enum class DownloadChoice : std::uint8_t { Replace, KeepBoth, Cancel };
std::optional<DownloadChoice> download_conflict_body(ItemTable& items, std::string_view name, std::string_view detail,
                                                     const QuestionButtons& buttons);

}  // namespace quarn::gui
