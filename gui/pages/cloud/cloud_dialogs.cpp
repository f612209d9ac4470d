/*
 * Draws the cloud view's questions and inline editors with ImGui and carries out their answers.
 * Drawing starts no hub work: a click or key writes an action into the slot, and
 * `apply_cloud_dialog_action` later takes the question's state out of the tab and starts the work.
 * A question draws its buttons first, which fill a `ButtonRow` with ids, rectangles and focus, and
 * only then asks `body_keys` about Enter and Escape. `focus_request` holds one code at a time, and
 * the control it names clears it on taking the focus.
 */
#include "gui/pages/cloud/cloud_dialogs.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/display_text.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_ops.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/dialog_keys.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {

namespace {

// Joins the lambdas of `apply_cloud_dialog_action` into one visitor. A lambda for an exact action
// type wins over the generic one at the end of that list, which quietly ignores the actions that
// are not handled there.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

ImVec4 vec4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// Reads the rectangle of the last item ImGui submitted, so it has to follow its widget directly; a
// `SameLine` is harmless in between, another widget is not.
void record_last(ItemTable& items, std::string id, std::string key, std::string label, bool enabled = true) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// `false` turns key repeat off, so a key held down counts once and does not go on to answer the
// next question.
bool key_pressed(ImGuiKey_ key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }
bool enter_pressed() { return key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter); }

// Whether the drawing goes into a disabled group (a dialog is open over the panel, or it is busy).
bool drawing_disabled() { return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

// Only the button that holds the focus at the row's end wears the ring: a button the toolkit
// focused at the frame's start may hand the focus on to a later one asked to take it.
void ring_focused_button(const ButtonRow& row) {
  const ImGuiID focus = ImGui::GetCurrentContext()->NavId;
  if (focus == 0) return;
  const auto at = std::ranges::find(row.ids, focus);
  if (at == row.ids.end()) return;
  // `dialog_button` pushes to `ids` and `rects` together, so a position in one is valid in the
  // other.
  const std::array<float, 4>& r = row.rects[static_cast<std::size_t>(at - row.ids.begin())];
  const float s = pt_scale();
  // The ring lies 2 pt outside the button, which is 3 pixels at a scale of 1.5. The corner radius
  // grows by the same amount, so ring and button stay parallel around the corners.
  ImGui::GetWindowDrawList()->AddRect(ImVec2(r[0] - 2 * s, r[1] - 2 * s), ImVec2(r[2] + 2 * s, r[3] + 2 * s),
                                      ImGui::GetColorU32(ImGuiCol_NavHighlight),
                                      ImGui::GetStyle().FrameRounding + 2 * s, 0, 2 * s);
}

}  // namespace

// The body's own keys: Enter (no button of its row focused) and Escape. With two questions open
// they go to the one the user is in; when the user is in none (a click on the page behind), the
// last drawn takes them, as it lies in front.
DialogKeys body_keys(const GuiApp& app, const ButtonRow& row) {
  ring_focused_button(row);
  // A focused child window counts as this dialog too. Otherwise the window the user is in is
  // traced to its root, because `dialog_windows` is searched by root id; if it is another dialog,
  // this one leaves the keys alone.
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
    const ImGuiWindow* in = ImGui::GetCurrentContext()->NavWindow;
    const bool in_a_dialog =
        in != nullptr && std::ranges::find(app.dialog_windows, in->RootWindow->ID) != app.dialog_windows.end();
    if (in_a_dialog) return {};
  }
  // A focused button has already answered Enter in `dialog_button`. Passing that on keeps Enter on
  // a focused Cancel from also counting as the confirmation.
  return dialog_key_actions({}, row.any_focused());
}

// The row of a dialog's buttons, left to right, one interaction height high.
void button_strip(const std::function<void()>& buttons) {
  // The group makes the whole row one item for the layout that follows.
  ImGui::BeginGroup();
  buttons();
  ImGui::EndGroup();
}

// Wraps this file's buttons and keys for bodies that are drawn elsewhere. The closures refer to
// `app`, `focus_request` and `row`, so those must outlive the returned object. `keys` is meant to
// be called after the buttons: before that the row is empty and no button would count as focused.
QuestionButtons question_buttons(GuiApp& app, std::uint8_t& focus_request, std::uint8_t first_code,
                                 ButtonRow& row) {
  QuestionButtons b;
  b.button = [&items = app.items, &focus_request, first_code, &row](
                 std::string_view key, std::string_view label, bool focused_first, std::optional<Rgba> colour) {
    // Only the button the body marks as first gets the dialog's code, so only that one can take
    // the requested focus.
    return dialog_button(items, key, label, row, focus_request, focused_first ? first_code : CLOUD_FOCUS_NONE, colour);
  };
  b.keys = [&app, &row] { return body_keys(app, row); };
  return b;
}

// --- Texts ---

DeleteQuestion delete_question(const std::vector<records::Entry>& items) {
  // One item gets a sentence for its kind and no list. Several get the common sentence and their
  // names, up to `CLOUD_DELETE_NAMES`; one name beyond that adds a single ellipsis line, and so do
  // a hundred.
  DeleteQuestion q;
  if (items.size() == 1) {
    q.body = items[0].is_dir ? translate_or("cloud.delete_folder_body",
                                            "The folder and everything inside it will be permanently deleted.")
                             : translate_or("cloud.delete_file_body", "The file will be permanently deleted.");
    return q;
  }
  q.body = translate_or("cloud.delete_n_body", "The selected files and folders will be permanently deleted.");
  for (std::size_t i = 0; i < items.size() && i < CLOUD_DELETE_NAMES; ++i)
    q.lines.push_back(std::string(icon_glyph(items[i].is_dir ? Icon::Folder : Icon::File)) + " " + items[i].name);
  if (items.size() > CLOUD_DELETE_NAMES) q.lines.emplace_back("\u2026");
  return q;
}

// Finds the path by the share's token at each call. When the list no longer holds that token, the
// question still reads well with a general phrase.
std::string revoke_path(const CloudTab& tab) {
  if (tab.revoke_confirm)
    for (const records::ShareInfo& share : tab.shares)
      if (share.token == *tab.revoke_confirm) return share.path;
  return translate_or("cloud.this_item", "this item");
}

std::string overwrite_line(const UploadConflict& conflict) {
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The formatter is given a signed number. A size above the largest signed 64-bit value would
  // turn negative in the cast, so it is capped first.
  const std::string size = format_bytes(static_cast<std::int64_t>(std::min(conflict.size, most)));
  const std::string date = conflict.modified ? format_utc_datetime(*conflict.modified) : std::string("\u2014");
  return translate_args("cloud.overwrite_item", "\u2022 {name} \u2014 {size}, modified {date}",
                        {{"name", conflict.name}, {"size", size}, {"date", date}});
}

// "docs/2024/" loses its trailing slash and gives "2024"; "docs" has no slash left and gives
// "docs". An empty path and "/" both end up empty and give the root's name.
std::string conflict_folder_name(std::string_view dest) {
  if (dest.ends_with('/')) dest.remove_suffix(1);
  const std::size_t slash = dest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? dest : dest.substr(slash + 1);
  if (last.empty()) return translate_or("cloud.root", "Cloud");
  return std::string(last);
}

ConflictQuestion conflict_question(const MoveJob& job) {
  ConflictQuestion q;
  // The front item is the one being asked about, so three items leave 2. The test for an empty
  // list keeps the unsigned subtraction from wrapping round to a huge count.
  q.remaining = job.items.empty() ? 0 : job.items.size() - 1;
  // A folder is merged and a file replaced, so both the text and the button's label follow the
  // kind of the front item. An empty job gets the file's wording.
  if (!job.items.empty() && job.items.front().is_dir) {
    q.body = translate_or("cloud.conflict_folder_body",
                          "Files with the same name are replaced; other files in the existing folder stay.");
    q.confirm = translate_or("cloud.merge", "Merge");
  } else {
    q.body = translate_args("cloud.conflict_file_body", "A file with this name already exists in \u201c{folder}\u201d.",
                            {{"folder", conflict_folder_name(job.dest)}});
    q.confirm = translate_or("cloud.download_replace", "Replace");
  }
  return q;
}

// --- Buttons ---

bool ButtonRow::any_focused() const { return std::ranges::find(focused, true) != focused.end(); }

// Draws one button and notes its id, rectangle and focus in `row`. `body_keys` depends on those
// notes, so a dialog button drawn in another way would get no ring and would not hold back Enter.
bool dialog_button(ItemTable& items, std::string_view key, std::string_view label, ButtonRow& row,
                   std::uint8_t& focus_request, std::uint8_t code, std::optional<Rgba> text_colour, bool enabled) {
  if (text_colour) ImGui::PushStyleColor(ImGuiCol_Text, vec4(*text_colour));
  bool clicked = kit_button(items, key, label, enabled);
  if (text_colour) ImGui::PopStyleColor();
  // A window sized to its body is hidden in its first frame: the focus waits for the frame it shows.
  if (code != CLOUD_FOCUS_NONE && focus_request == code && !ImGui::IsWindowAppearing()) {
    // The window is focused before the item, so that keys go to this dialog. The request is then
    // cleared: left standing, it would pull the focus back in every frame and the user could not
    // move to another button.
    ImGui::SetWindowFocus();
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    focus_request = CLOUD_FOCUS_NONE;
  }
  // Read after the request was handled, so a button that has just taken the focus is already noted
  // as focused in this frame.
  const bool focused = ImGui::IsItemFocused();
  row.focused.push_back(focused);
  // The focused button is the one Enter answers: `body_keys` rings it, mouse or not.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  row.ids.push_back(ImGui::GetItemID());
  row.rects.push_back({lo.x, lo.y, hi.x, hi.y});
  // Enter on the focused button counts as a click. `enabled` is tested as well, since a disabled
  // button may still hold the focus.
  if (focused && enabled && keyboard_activated()) clicked = true;
  return clicked;
}

// The slot is written only on a click, so a quiet frame leaves an earlier answer in place. The
// focus code goes to Delete, which makes Enter confirm once the request has been taken.
void delete_buttons(ItemTable& items, std::uint8_t& focus_request, CloudSlot& slot, ButtonRow& row) {
  if (dialog_button(items, "common.delete", translate_or("common.delete", "Delete"), row, focus_request,
                    CLOUD_FOCUS_DELETE, current_palette().error))
    slot = act::DeleteConfirm{};
  ImGui::SameLine();
  if (dialog_button(items, "common.cancel", translate_or("common.cancel", "Cancel"), row, focus_request))
    slot = act::DeleteCancel{};
}

void overwrite_buttons(ItemTable& items, std::uint8_t& focus_request, CloudSlot& slot, ButtonRow& row) {
  if (dialog_button(items, "cloud.overwrite_confirm", translate_or("cloud.overwrite_confirm", "Overwrite"), row,
                    focus_request, CLOUD_FOCUS_OVERWRITE))
    slot = act::OverwriteConfirm{};
  ImGui::SameLine();
  if (dialog_button(items, "common.cancel", translate_or("common.cancel", "Cancel"), row, focus_request))
    slot = act::OverwriteCancel{};
}

// The label changes between merging and replacing, while the item key and the action stay the
// same. Skip passes over the front item alone; Cancel ends the job.
void conflict_buttons(ItemTable& items, std::string_view confirm, std::uint8_t& focus_request, CloudSlot& slot,
                      ButtonRow& row) {
  if (dialog_button(items, "cloud.conflict_confirm", confirm, row, focus_request, CLOUD_FOCUS_MOVE_CONFLICT))
    slot = act::ConflictReplace{};
  ImGui::SameLine();
  if (dialog_button(items, "cloud.skip", translate_or("cloud.skip", "Skip"), row, focus_request))
    slot = act::ConflictSkip{};
  ImGui::SameLine();
  if (dialog_button(items, "common.cancel", translate_or("common.cancel", "Cancel"), row, focus_request))
    slot = act::ConflictCancel{};
}

// --- Bodies ---

namespace {

// A body's text, wrapped at a width that keeps the window readable.
void body_text(ItemTable& items, const std::string& text) {
  // A wrap position is an x within the window and not a width, so the cursor's x is added to the
  // 420 pt.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420 * pt_scale());
  kit_label(items, text);
  ImGui::PopTextWrapPos();
}

}  // namespace

void delete_confirm_body(GuiApp& app, const DeleteQuestion& question, std::uint8_t& focus_request, CloudSlot& slot) {
  ItemTable& items = app.items;
  body_text(items, question.body);
  for (const std::string& line : question.lines) muted_label(items, line);
  ImGui::Dummy(ImVec2(0, 8 * pt_scale()));
  ButtonRow row;
  button_strip([&] { delete_buttons(items, focus_request, slot, row); });
  // Asked after the strip is drawn, because `row` is filled by it. A key's answer is written after
  // a button's and so wins if one frame brings both.
  const DialogKeys keys = body_keys(app, row);
  if (keys.confirm) {
    slot = act::DeleteConfirm{};
  } else if (keys.cancel) {
    slot = act::DeleteCancel{};
  }
}

void draw_delete_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  // The body can be called when no question is open; it then draws nothing and leaves the slot
  // alone. The texts are built again from the held entries each time it is drawn.
  if (!tab.delete_confirm) return;
  delete_confirm_body(app, delete_question(*tab.delete_confirm), tab.focus_request, slot);
}

void draw_revoke_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  // Declared before `buttons`, whose closures write into it and read it while the shared body
  // draws.
  ButtonRow row;
  const QuestionButtons buttons = question_buttons(app, tab.focus_request, CLOUD_FOCUS_REVOKE, row);
  const std::optional<RevokeChoice> choice = revoke_share_body(app.items, revoke_path(tab), buttons);
  if (!choice) return;
  if (*choice == RevokeChoice::Revoke) {
    slot = act::RevokeConfirm{};
  } else {
    slot = act::RevokeCancel{};
  }
}

void draw_overwrite_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  if (!tab.overwrite) return;
  ItemTable& items = app.items;
  const float s = pt_scale();
  kit_label(items, translate_or("cloud.overwrite_body", "These already exist in this folder:"));
  ImGui::Dummy(ImVec2(0, 4 * s));
  // Only the conflicting files are listed, while confirming uploads `overwrite->items`.
  for (const UploadConflict& c : tab.overwrite->conflicts) kit_label(items, overwrite_line(c));
  ImGui::Dummy(ImVec2(0, 8 * s));
  ButtonRow row;
  button_strip([&] { overwrite_buttons(items, tab.focus_request, slot, row); });
  const DialogKeys keys = body_keys(app, row);
  if (keys.confirm) {
    slot = act::OverwriteConfirm{};
  } else if (keys.cancel) {
    slot = act::OverwriteCancel{};
  }
}

void draw_download_conflict_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  if (!tab.download_conflict) return;
  ButtonRow row;
  const QuestionButtons buttons = question_buttons(app, tab.focus_request, CLOUD_FOCUS_DOWNLOAD_CONFLICT, row);
  // A reference into the tab is enough here: the body's answer goes to the slot, and the conflict
  // itself is taken out only when that action is applied.
  const DownloadConflict& c = *tab.download_conflict;
  const std::optional<DownloadChoice> choice = download_conflict_body(app.items, c.entry.name, c.dest, buttons);
  if (!choice) return;
  switch (*choice) {
    case DownloadChoice::Replace: slot = act::DownloadReplace{}; break;
    case DownloadChoice::KeepBoth: slot = act::DownloadKeepBoth{}; break;
    case DownloadChoice::Cancel: slot = act::DownloadConflictClose{}; break;
  }
}

void draw_move_conflict_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  if (!tab.move_job) return;
  ItemTable& items = app.items;
  const ConflictQuestion q = conflict_question(*tab.move_job);
  body_text(items, q.body);
  // The last item of a job has none behind it, so the line is left out and no "0 more" is shown.
  if (q.remaining > 0)
    muted_label(items, translate_args("cloud.conflict_remaining", "{n} more item(s) follow.",
                                      {{"n", std::to_string(q.remaining)}}));
  ImGui::Dummy(ImVec2(0, 8 * pt_scale()));
  ButtonRow row;
  button_strip([&] { conflict_buttons(items, q.confirm, tab.focus_request, slot, row); });
  const DialogKeys keys = body_keys(app, row);
  if (keys.confirm) {
    slot = act::ConflictReplace{};
  } else if (keys.cancel) {
    slot = act::ConflictCancel{};
  }
}

// --- The files view's inline editors ---

void draw_cloud_rename_strip(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  // The row is an index into a list that can be replaced while the strip is open. With three
  // entries, row 3 is out of range and the strip is not drawn.
  if (!tab.rename_row || *tab.rename_row >= tab.entries.size()) return;
  ItemTable& items = app.items;
  const float s = pt_scale();
  const records::Entry& entry = tab.entries[*tab.rename_row];
  ImGui::PushID("rename-strip");
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  // The name is escaped for the label only; the field below edits `rename_text`.
  kit_label(items, translate_args("s3.rename_to", "Rename \u201c{name}\u201d to:", {{"name", escape_unsafe_chars(entry.name)}}));
  ImGui::SameLine();
  // `SetKeyboardFocusHere` acts on the next widget, so this stands before the field. While a
  // dialog disables the panel the request is kept, and the field takes the focus once the dialog
  // is gone.
  if (tab.focus_request == CLOUD_FOCUS_RENAME && !drawing_disabled()) {
    ImGui::SetKeyboardFocusHere();
    tab.focus_request = CLOUD_FOCUS_NONE;
  }
  ImGui::SetNextItemWidth(280 * s);
  ImGui::InputText("##cloud.rename", &tab.rename_text);
  record_last(items, "cloud.rename_field", "", tab.rename_text, !drawing_disabled());
  // A one-line field lets go of the focus in the frame Enter or Escape reaches it.
  const bool lost = ImGui::IsItemDeactivated();
  // Losing the focus alone is no answer: a click elsewhere leaves the strip open with its text.
  // The key is tested together with the loss, so an Enter pressed outside the field does not save.
  if (lost && enter_pressed()) {
    slot = act::RenameSave{};
  } else if (lost && key_pressed(ImGuiKey_Escape)) {
    slot = act::RenameCancel{};
  }
  ImGui::SameLine();
  if (kit_button(items, "common.save", translate_or("common.save", "Save"))) slot = act::RenameSave{};
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) slot = act::RenameCancel{};
  ImGui::EndGroup();
  ImGui::PopID();
}

void draw_cloud_new_folder_row(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  ImGui::PushID("new-folder-row");
  // A busy row is a disabled group, so `drawing_disabled` is true inside it and the field stops
  // claiming the focus as well.
  ImGui::BeginDisabled(busy);
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("s3.new_folder_label", "New folder:"));
  ImGui::SameLine();
  // Typing always goes into the field while the row shows: it takes the focus back whenever it
  // lost it, from another text field too, but never from a control held down (its click would be
  // lost) nor from a question drawn over the page, whose panel is disabled then. A request acts in
  // the next frame: one still waiting when a control was pressed meanwhile is dropped.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Taken under the same pushed id and with the same label as the field below, which makes it the
  // field's own id before the field is drawn. Changing one label without the other would break the
  // focus tests.
  const ImGuiID field = ImGui::GetID("##cloud.new_folder");
  const bool has_it = g.ActiveId != 0 && g.ActiveId == field;
  // `InputTextState` remembers the text field last edited. An active item with another id is
  // therefore a button or similar control, which must keep the mouse until it is released.
  const bool control_held = g.ActiveId != 0 && g.ActiveId != g.InputTextState.ID;
  if (control_held && (g.NavActivateId == field || g.NavActivateInputId == field)) {
    g.NavActivateId = 0;
    g.NavActivateInputId = 0;
  }
  if (!drawing_disabled() && !has_it && !control_held) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(CLOUD_NAME_FIELD_WIDTH * s);
  ImGui::InputText("##cloud.new_folder", &tab.new_folder_name);
  record_last(items, "cloud.new_folder_field", "", tab.new_folder_name, !drawing_disabled());
  // Enter creates the folder only in the frame the field lets go. Escape has no branch here: the
  // field merely loses the focus and claims it again, and the row stays until Cancel.
  if (ImGui::IsItemDeactivated() && enter_pressed()) slot = act::NewFolderCreate{};
  ImGui::SameLine();
  if (kit_button(items, "common.create", translate_or("common.create", "Create"), !busy)) slot = act::NewFolderCreate{};
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"), !busy)) slot = act::NewFolderCancel{};
  ImGui::EndDisabled();
  ImGui::PopID();
}

void drag_label_body(ItemTable& items, std::string_view text) {
  kit_label(items, text);
  muted_label(items, translate_or("cloud.drag_ctrl_copy", "hold Ctrl to copy"));
}

void package_name_field(ItemTable& items, std::string& text, std::uint8_t& focus_request) {
  // Waits for the window's first frame to pass, as `dialog_button` does, and clears the request so
  // that the focus is taken once.
  if (focus_request == CLOUD_FOCUS_EDIT_SHARE && !ImGui::IsWindowAppearing()) {
    ImGui::SetKeyboardFocusHere();
    focus_request = CLOUD_FOCUS_NONE;
  }
  ImGui::SetNextItemWidth(CLOUD_NAME_FIELD_WIDTH * pt_scale());
  const std::string hint = translate_or("cloud.package_name_hint", "the file or folder name");
  ImGui::InputTextWithHint("##cloud.edit_name", hint.c_str(), &text);
  record_last(items, "cloud.edit_name", "", text);
  ImGui::SameLine();
  // The count is of the trimmed text, so " abc " counts as 3 while the field keeps its spaces.
  char_count_label(items, trim_white_space(text), 100);
}

// The value is a position in the list of choices and not a duration. Everything above 4 reads as
// 30 days, so a new choice needs its own case here.
std::string edit_expiry_label(std::uint32_t value) {
  switch (value) {
    case 0:
      return translate_or("cloud.keep_current", "(keep current)");
    case 1:
      return translate_or("cloud.expiry_never", "never");
    case 2:
      return translate_or("cloud.expiry_1h", "in 1 hour");
    case 3:
      return translate_or("cloud.expiry_24h", "in 24 hours");
    case 4:
      return translate_or("cloud.expiry_7d", "in 7 days");
    default:
      return translate_or("cloud.expiry_30d", "in 30 days");
  }
}

void edit_expiry_choices(ItemTable& items, std::uint32_t& value) {
  for (std::uint32_t v = 0; v < EDIT_EXPIRY_CHOICES; ++v) {
    const std::string label = edit_expiry_label(v);
    // The id comes from the position, so two choices whose translations happen to match remain
    // separate items.
    ImGui::PushID(static_cast<int>(v));
    if (ImGui::Selectable(label.c_str(), v == value)) value = v;
    record_last(items, "cloud.edit_expiry." + std::to_string(v), "", label);
    ImGui::PopID();
  }
}

// --- The answers ---

void apply_cloud_dialog_action(CloudTab& tab, GuiApp& app, const CloudAction& action) {
  // Each answer takes its dialog's field; one that finds it empty (a second answer after the
  // first closed the dialog) does nothing.
  std::visit(
      Overloaded{
          [&](const act::DeleteConfirm&) {
            if (!tab.delete_confirm) return;
            std::vector<records::Entry> entries = std::move(*tab.delete_confirm);
            // Moving out of an optional leaves it engaged, so the reset is what closes the
            // question. It comes before the start, so anything the start puts into this field is
            // not wiped.
            tab.delete_confirm.reset();
            start_delete(tab, app, std::move(entries));
          },
          [&](const act::DeleteCancel&) { tab.delete_confirm.reset(); },
          [&](const act::RevokeConfirm&) {
            if (!tab.revoke_confirm) return;
            std::string token = std::move(*tab.revoke_confirm);
            tab.revoke_confirm.reset();
            start_revoke_share(tab, app, std::move(token));
          },
          [&](const act::RevokeCancel&) { tab.revoke_confirm.reset(); },
          [&](const act::OverwriteConfirm&) {
            if (!tab.overwrite) return;
            // Only the held items are needed from here on; the list of conflicts served the
            // question and goes with the reset.
            std::vector<UploadItem> held = std::move(tab.overwrite->items);
            tab.overwrite.reset();
            start_uploads(tab, app, std::move(held));
          },
          [&](const act::OverwriteCancel&) { tab.overwrite.reset(); },
          [&](const act::DownloadReplace&) {
            if (!tab.download_conflict) return;
            DownloadConflict c = std::move(*tab.download_conflict);
            tab.download_conflict.reset();
            // Replacing keeps the chosen path and passes `true`; keeping both passes a different
            // path and `false`.
            start_cloud_download_to(tab, app, std::move(c.entry), std::move(c.dest), true, c.zip);
          },
          [&](const act::DownloadKeepBoth&) {
            if (!tab.download_conflict) return;
            DownloadConflict c = std::move(*tab.download_conflict);
            tab.download_conflict.reset();
            // A folder fetched as a zip arrives as one file, so it is named as a file; only a
            // folder fetched as such counts as a directory here.
            std::string dest = keep_both_path(c.dest, c.entry.is_dir && !c.zip);
            start_cloud_download_to(tab, app, std::move(c.entry), std::move(dest), false, c.zip);
          },
          [&](const act::DownloadConflictClose&) { tab.download_conflict.reset(); },
          [&](const act::PickerExpand& a) {
            if (!tab.picker) return;
            PickerState& p = *tab.picker;
            // `erase` returns 1 when the folder was expanded, and the click has then collapsed it.
            // Otherwise it returns 0 and the folder is expanded, with a fetch only when its
            // contents are not cached yet.
            if (p.expanded.erase(a.path) > 0) return;
            p.expanded.insert(a.path);
            if (!p.cache.contains(a.path)) fetch_picker_folder(tab, app, a.path);
          },
          [&](const act::PickerOpen& a) {
            if (!tab.picker) return;
            PickerState& p = *tab.picker;
            // Opening makes the folder the destination and expands it, but unlike the toggle above
            // never collapses it, so opening the same folder twice changes nothing more.
            p.folder = a.path;
            p.error.reset();
            p.expanded.insert(a.path);
            if (!p.cache.contains(a.path)) fetch_picker_folder(tab, app, a.path);
          },
          [&](const act::PickerNewFolder&) {
            if (!tab.picker) return;
            // An empty string that is present differs from none: it opens the name field with
            // nothing in it, and the cancel action's reset closes it.
            tab.picker->new_folder = std::string();
            tab.focus_request = CLOUD_FOCUS_PICKER_FOLDER;
          },
          [&](const act::PickerNewFolderCreate&) {
            if (tab.picker) start_picker_new_folder(tab, app);
          },
          [&](const act::PickerNewFolderCancel&) {
            if (tab.picker) tab.picker->new_folder.reset();
          },
          [&](const act::PickerConfirm&) {
            if (!tab.picker) return;
            PickerState p = std::move(*tab.picker);
            // The picker closes before the destination is checked, so a refused one ends the
            // choice without a job.
            tab.picker.reset();
            // Only a stale frame or the keyboard reaches here with a destination the check refuses.
            if (!valid_move_target(p.items, p.folder, p.is_move)) return;
            MoveJob job;
            // Counted before the items are moved out on the next line; afterwards the picker's
            // list no longer holds them.
            job.total = p.items.size();
            job.items = std::move(p.items);
            job.dest = std::move(p.folder);
            job.is_move = p.is_move;
            start_move_job(tab, app, std::move(job));
          },
          [&](const act::PickerClose&) { tab.picker.reset(); },
          [&](const act::ConflictReplace&) {
            if (!tab.move_job) return;
            MoveJob job = std::move(*tab.move_job);
            tab.move_job.reset();
            // The job goes on with the same front item, since nothing is erased here and `done` is
            // not raised.
            job.replace = true;
            start_move_job(tab, app, std::move(job));
          },
          [&](const act::ConflictSkip&) {
            if (!tab.move_job) return;
            MoveJob job = std::move(*tab.move_job);
            tab.move_job.reset();
            if (!job.items.empty()) {
              // With three items and `done` at 0, a skip leaves two items and `done` at 1, and the
              // job starts again. `succeeded` is not raised, so the final report can tell skipped
              // items from moved ones.
              job.items.erase(job.items.begin());
              ++job.done;
              // The target belonged to the item just erased and must not be carried over to the
              // next one.
              job.conflict_target.reset();
              if (!job.items.empty()) return start_move_job(tab, app, std::move(job));
            }
            // Reached when the skipped item was the last, or the list was empty already. There is
            // nothing left to run, so the outcome is applied directly.
            apply_move_job_outcome(tab, app,
                                   MoveJobCompleted{job.done, job.total, job.succeeded, std::move(job.moved),
                                                    job.is_move, false, job.clear_clipboard});
          },
          [&](const act::ConflictCancel&) {
            if (!tab.move_job) return;
            MoveJob job = std::move(*tab.move_job);
            tab.move_job.reset();
            // Same report as after the last skip, except for the `true` that marks the job as
            // cancelled. Items moved before the question stay moved and are passed on in `moved`.
            apply_move_job_outcome(tab, app,
                                   MoveJobCompleted{job.done, job.total, job.succeeded, std::move(job.moved),
                                                    job.is_move, true, job.clear_clipboard});
          },
          [&](const auto&) {},
      },
      action);
}

}  // namespace quarn::gui
