#pragma once
// The cloud view's questions: the bodies of the delete, revoke, overwrite, download-conflict and
// move-conflict windows, the rename strip, the new-folder row, the drag label's body and the edit
// form's name field and expiry entries, and the dialogs' answers. Bodies only draw and record one
// action; a focused button takes Enter (and Space) as its own click, and the body's Enter default
// holds only while none of its buttons has the focus.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/dialog_keys.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// The names a delete question lists for several items before "…".
inline constexpr std::size_t CLOUD_DELETE_NAMES = 8;
// The new-folder row's and the edit form's name field width, in points.
inline constexpr float CLOUD_NAME_FIELD_WIDTH = 260;

// What the delete question says under its title: the text, and for several items one line per
// item ("📁 name" or "📄 name") for the first eight, then "…" when there are more.
struct DeleteQuestion {
  std::string body;
  std::vector<std::string> lines;
};
DeleteQuestion delete_question(const std::vector<records::Entry>& items);

// The revoke question's {path}: the listed link's path for `revoke_confirm`, else "this item".
std::string revoke_path(const CloudTab& tab);

// "• {name} — {size}, modified {date}" ("—" without a time; sizes from 2^63 shown as 2^63 − 1).
std::string overwrite_line(const UploadConflict& conflict);

// The move conflict's body: its text, its confirm label and how many items follow the first.
struct ConflictQuestion {
  std::string body;
  std::string confirm;
  std::uint64_t remaining = 0;
};
ConflictQuestion conflict_question(const MoveJob& job);
// {folder}: the destination's last component, "Cloud" at the root.
std::string conflict_folder_name(std::string_view dest);

// The focus state of one dialog's buttons this frame, in drawing order, with each button's
// toolkit id and screen rectangle (min x, min y, max x, max y) for the ring drawn after the row.
struct ButtonRow {
  std::vector<bool> focused;
  std::vector<std::uint32_t> ids;
  std::vector<std::array<float, 4>> rects;
  bool any_focused() const;
};
// A dialog's button: true when clicked, or activated from the keyboard while it holds the focus.
// When `focus_request` is `code` it takes the focus (once its window shows) and writes
// CLOUD_FOCUS_NONE back. Its focus is appended to `row`.
bool dialog_button(ItemTable& items, std::string_view key, std::string_view label, ButtonRow& row,
                   std::uint8_t& focus_request, std::uint8_t code = CLOUD_FOCUS_NONE,
                   std::optional<Rgba> text_colour = std::nullopt, bool enabled = true);

// A body's own keys: Enter (no button of `row` focused) and Escape, for the question the user is in.
// It also rings the button of `row` that holds the focus once the whole row is drawn.
DialogKeys body_keys(const GuiApp& app, const ButtonRow& row);
// A shared question body's buttons drawn as this view's dialog buttons into `row` (the one asked to
// be focused first taking `first_code`), and its keys read by `body_keys` over that row.
QuestionButtons question_buttons(GuiApp& app, std::uint8_t& focus_request, std::uint8_t first_code,
                                 ButtonRow& row);
// A dialog's button row, left to right, one interaction height high.
void button_strip(const std::function<void()>& buttons);

// The button rows.
void delete_buttons(ItemTable& items, std::uint8_t& focus_request, CloudSlot& slot, ButtonRow& row);
void overwrite_buttons(ItemTable& items, std::uint8_t& focus_request, CloudSlot& slot, ButtonRow& row);
void conflict_buttons(ItemTable& items, std::string_view confirm, std::uint8_t& focus_request, CloudSlot& slot,
                      ButtonRow& row);

// The delete window's body for a question, with its keys.
void delete_confirm_body(GuiApp& app, const DeleteQuestion& question, std::uint8_t& focus_request, CloudSlot& slot);

// The drag label's body: the dragged text, then "hold Ctrl to copy" in weak text.
void drag_label_body(ItemTable& items, std::string_view text);

// The edit form's package-name field (260 wide, hint "the file or folder name", focus code 1) and
// its count against 100.
void package_name_field(ItemTable& items, std::string& text, std::uint8_t& focus_request);
// The edit form's expiry entries, "(keep current)" to "in 30 days"; the chosen one stored.
inline constexpr std::uint32_t EDIT_EXPIRY_CHOICES = 6;
std::string edit_expiry_label(std::uint32_t value);
void edit_expiry_choices(ItemTable& items, std::uint32_t& value);

}  // namespace quarn::gui
