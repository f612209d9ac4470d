// The bodies of the cloud page's two share dialogs: the create form (then the created link) and
// the edit form. Each draws its grid, its message line and its buttons, and turns Enter and
// Escape into the dialog's actions.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/cloud/cloud_shares.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/dialog_keys.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace {

// Field widths in points; they are multiplied by pt_scale() where they are used.
constexpr float NAME_WIDTH = 260;
constexpr float PASSWORD_WIDTH = 220;
constexpr float LIMIT_WIDTH = 100;
constexpr const char* MESSAGE_ID = "##cloud.share_message";

// Records ImGui's last submitted item, so it must come straight after the widget it describes.
void note_last(ItemTable& items, std::string id, std::string key, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  // Read from the item's own flags, so a widget inside a BeginDisabled scope is recorded as
  // disabled without the caller saying so.
  const bool enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// The label cell of a new grid row, the field cell current after it.
void row_label(ItemTable& items, std::string_view key, std::string_view english) {
  // Needs an open table, hence a begin_grid that returned true. The label is lowered by the frame
  // padding to line up with the text of the field beside it.
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or(key, english));
  ImGui::TableSetColumnIndex(1);
}

// A one-line field; a masked one records no text.
bool line_field(ItemTable& items, const char* id, std::string& text, float width, const std::string& hint,
                ImGuiInputTextFlags flags = 0) {
  ImGui::SetNextItemWidth(width * pt_scale());
  // True only in a frame where the text was edited; the limit fields use this to check their input
  // again.
  const bool changed = ImGui::InputTextWithHint(id, hint.c_str(), &text, flags);
  note_last(items, id, {}, (flags & ImGuiInputTextFlags_Password) ? std::string() : text);
  return changed;
}

// The name field with its counter; it takes the keyboard focus when `focus` is set.
void name_field(ItemTable& items, std::string& name, const std::string& hint, bool focus) {
  // The group makes the field and its counter one block within the table cell.
  ImGui::BeginGroup();
  // Applies to the next widget submitted, so it has to stand directly before the field.
  if (focus) ImGui::SetKeyboardFocusHere();
  line_field(items, "##cloud.share_name", name, NAME_WIDTH, hint);
  // The trimmed name is counted, so blanks at either end do not use up the limit.
  char_count_label(items, trim_white_space(name), SHARE_NAME_MAX);
  ImGui::EndGroup();
}

// The three-row message field with its counter; whether it holds the keyboard focus.
bool message_field(ItemTable& items, std::string& message) {
  ImGui::BeginGroup();
  const float s = pt_scale();
  const std::string hint = translate_or("cloud.share_message_hint", "A note for the recipient (optional)");
  // Three lines of text plus the padding above and below, so three rows fit exactly.
  const ImVec2 size(NAME_WIDTH * s, ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2);
  // The multi-line field has no hint of its own: the hint is drawn over it while it is empty.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::InputTextMultiline(MESSAGE_ID, &message, size);
  // Tells the caller that the field is being edited, so that Enter can be kept from submitting the
  // form.
  const bool focused = ImGui::IsItemActive();
  note_last(items, MESSAGE_ID, {}, message);
  // The hint goes away as soon as the field is active, even before the first character, so it
  // never lies under the text cursor.
  if (message.empty() && !focused) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + style.FramePadding.x, at.y + style.FramePadding.y),
                                        ImGui::GetColorU32(ImGuiCol_TextDisabled), hint.c_str());
  }
  char_count_label(items, trim_white_space(message), SHARE_MESSAGE_MAX);
  ImGui::EndGroup();
  return focused;
}

// `choice` is an index into the presets and is written back to the tab. One that is out of range,
// such as 7 with five presets, becomes 0 before it is used to read the array.
template <std::size_t N>
void expiry_combo(ItemTable& items, const char* id, std::uint32_t& choice, const std::array<SharePreset, N>& presets) {
  if (choice >= N) choice = 0;
  const std::string face = translate_or(presets[choice].key, presets[choice].english);
  ImGui::SetNextItemWidth(PASSWORD_WIDTH * pt_scale());
  if (ImGui::BeginCombo(id, face.c_str())) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string text = translate_or(presets[i].key, presets[i].english);
      // Scoped by index, so two presets whose translations read the same keep different ids.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(text.c_str(), i == choice)) choice = static_cast<std::uint32_t>(i);
      // The entries are recorded only while the list is open, each under the combo's id with its
      // index after it, as in "##cloud.share_expiry.2".
      note_last(items, std::string(id) + "." + std::to_string(i), std::string(presets[i].key), text);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note_last(items, id, {}, face);
}

// The padding is pushed first because the table takes it over when it begins. If the table does
// not open, the style is popped here, so end_grid may be called only after a true result.
bool begin_grid(const char* id) {
  const float s = pt_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8 * s, 5 * s));
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
  if (!open) ImGui::PopStyleVar();
  return open;
}

// Undoes begin_grid in reverse order: the table ends before its style is popped.
void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// The form's one message: the error text, else the check's text (both warnings), else the help.
void message_line(ItemTable& items, const std::optional<std::string>& error, const std::optional<std::string>& check,
                  const std::string& help) {
  // The wrap position counts from the window's left edge, so the current cursor is added to give
  // the text 520 points of its own.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520 * pt_scale());
  if (error)
    coloured_label(items, *error, current_palette().warn);
  else if (check)
    coloured_label(items, *check, current_palette().warn);
  else
    muted_label(items, help);
  ImGui::PopTextWrapPos();
}

// The name field takes the focus in the first frame its window is shown.
bool take_focus(CloudTab& tab, std::uint8_t code) {
  // A request stays pending while it is meant for another dialog or the window is only just
  // appearing. Once taken it is cleared, so the focus is set a single time and the user can move
  // on from the field.
  if (tab.focus_request != code || ImGui::IsWindowAppearing()) return false;
  tab.focus_request = CLOUD_FOCUS_NONE;
  return true;
}

// Draws the form and leaves at most one action in `slot`; a later assignment in the same frame
// replaces an earlier one. The texts live in tab.share_form and so last from frame to frame.
void create_form(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  const DialogKeys keys = dialog_key_actions({});
  bool message_focused = false;  // Enter there starts a new line
  ShareForm& form = tab.share_form;
  // Shown as the hint of the name field while that is empty.
  const std::string item = tab.share_target ? tab.share_target->name : std::string();
  if (begin_grid("##cloud.share_form")) {
    row_label(items, "cloud.package_name", "Package name");
    name_field(items, form.name, item, take_focus(tab, CLOUD_FOCUS_CREATE_SHARE));
    row_label(items, "cloud.share_message", "Message");
    message_focused = message_field(items, form.message);
    row_label(items, "cloud.share_password", "Password");
    line_field(items, "##cloud.share_password", form.password, PASSWORD_WIDTH,
               translate_or("cloud.optional", "optional"), ImGuiInputTextFlags_Password);
    row_label(items, "cloud.share_expiry", "Expires");
    expiry_combo(items, "##cloud.share_expiry", tab.share_expiry, SHARE_CREATE_PRESETS);
    row_label(items, "cloud.share_max_dl", "Download limit");
    if (line_field(items, "##cloud.share_limit", form.limit, LIMIT_WIDTH, translate_or("cloud.unlimited", "unlimited"))) {
      // Runs only when the field was edited. The outcome stays in the tab, so the message is still
      // there in the frames after it.
      auto limit = share_limit_error(form.limit);
      if (limit)
        tab.share_error.reset();
      else
        tab.share_error = std::move(limit.error());
    }
    end_grid();
  }
  // Worked out anew in each frame from the current texts, so it needs no stored state.
  const std::optional<std::string> check = check_share_texts(form.name, form.message);
  message_line(items, tab.share_error, check,
               translate_or("cloud.share_limit_help", "Blank means unlimited downloads."));
  ImGui::Dummy(ImVec2(0, 8 * s));
  // The limit is tested directly as well, because share_error is refreshed only by an edit and may
  // not reflect text the form already held.
  const bool allowed = !tab.share_error && !check && share_limit_error(form.limit).has_value();
  const bool busy = tab.share_busy;
  // Disabled while a request is running, which keeps a second click from asking for another link.
  if (kit_button(items, "cloud.share_create", translate_or("cloud.share_create", "Create link"), allowed && !busy))
    slot = act::ShareCreate{};
  if (busy) {
    ImGui::SameLine();
    spinner(14, &app.repaint);
  }
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) slot = act::ShareClose{};
  // Enter obeys the same conditions as the button, and inside the message it belongs to the text.
  // Escape closes the dialog even while a request is running.
  if (keys.confirm && !message_focused && allowed && !busy)
    slot = act::ShareCreate{};
  else if (keys.cancel)
    slot = act::ShareClose{};
}

void created_link(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  const DialogKeys keys = dialog_key_actions({});
  kit_label(items, translate_or("cloud.share_created", "Link created \u2014 anyone with it can download:"));
  ImGui::Dummy(ImVec2(0, 4 * s));
  // The link in a read-only field, so it can be selected and copied by hand as well.
  std::string url = tab.share_created->url;
  // Wide enough for the whole link within 420 to 640 points: at scale 1 a link needing 300 gets
  // 420, one needing 500 gets 500 and one needing 900 gets 640.
  const float width = std::max(420 * s, ImGui::CalcTextSize(url.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x);
  ImGui::SetNextItemWidth(std::min(width, 640 * s));
  // InputText wants a string it could write to, so it is given the local copy and not the tab's
  // link.
  ImGui::InputText("##cloud.share_link", &url, ImGuiInputTextFlags_ReadOnly);
  note_last(items, "##cloud.share_link", {}, tab.share_created->url);
  ImGui::Dummy(ImVec2(0, 8 * s));
  share_link_actions(tab, items, slot);
  // Nothing is left to confirm, so Enter and Escape both close.
  if (keys.confirm || keys.cancel) slot = act::ShareClose{};
}

}  // namespace

// Draws nothing without a target. Whether share_created is set decides the body, and created_link
// relies on that test because it reads the link without one of its own.
void draw_share_dialog_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  if (!tab.share_target) return;
  if (tab.share_created)
    created_link(tab, app, slot);
  else
    create_form(tab, app, slot);
}

// Edits the share held in tab.edit_share and draws nothing when there is none. Blank password and
// limit fields stand for keeping what the share has, as their hints say.
void draw_edit_share_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  if (!tab.edit_share) return;
  ItemTable& items = app.items;
  const float s = pt_scale();
  const DialogKeys keys = dialog_key_actions({});
  bool message_focused = false;  // Enter there starts a new line
  // A reference into the tab, used within this call only; the typed values are kept apart in
  // edit_form.
  const records::ShareInfo& share = *tab.edit_share;
  EditForm& form = tab.edit_form;
  muted_label(items, share.path);
  muted_label(items, share_access_text(share.has_password));
  ImGui::Dummy(ImVec2(0, 6 * s));
  if (begin_grid("##cloud.edit_share_form")) {
    row_label(items, "cloud.package_name", "Package name");
    name_field(items, form.name, translate_or("cloud.package_name_hint", "the file or folder name"),
               take_focus(tab, CLOUD_FOCUS_EDIT_SHARE));
    row_label(items, "cloud.share_message", "Message");
    message_focused = message_field(items, form.message);
    row_label(items, "cloud.share_password", "Password");
    // Removing the password and setting a new one exclude each other, so the field is locked while
    // the box is ticked. Text already typed stays in the form.
    ImGui::BeginDisabled(tab.edit_remove_password);
    line_field(items, "##cloud.share_password", form.password, PASSWORD_WIDTH,
               translate_or("cloud.keep_current", "(keep current)"), ImGuiInputTextFlags_Password);
    ImGui::EndDisabled();
    // Offered only for a share that has a password; the row leaves its label cell empty.
    if (share.has_password) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(1);
      const std::string remove = translate_or("cloud.remove_password", "Remove password");
      ImGui::Checkbox((remove + "##cloud.remove_password").c_str(), &tab.edit_remove_password);
      note_last(items, "cloud.remove_password", "cloud.remove_password", remove);
    }
    row_label(items, "cloud.share_expiry", "Expires");
    expiry_combo(items, "##cloud.edit_share_expiry", tab.edit_expiry, SHARE_EDIT_PRESETS);
    row_label(items, "cloud.share_max_dl", "Download limit");
    if (line_field(items, "##cloud.share_limit", form.limit, LIMIT_WIDTH,
                   translate_or("cloud.keep_current", "(keep current)"))) {
      // Uses a check of its own, unlike the create form, since blank means "keep" here and 0 means
      // unlimited.
      auto limit = share_limit_help(form.limit);
      if (limit)
        tab.edit_error.reset();
      else
        tab.edit_error = std::move(limit.error());
    }
    end_grid();
  }
  const std::optional<std::string> check = check_share_texts(form.name, form.message);
  message_line(items, tab.edit_error, check,
               translate_or("cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited."));
  ImGui::Dummy(ImVec2(0, 8 * s));
  // As in the create form, the limit is checked again directly, so Save does not depend on an edit
  // having refreshed edit_error.
  const bool valid = !tab.edit_error && !check && share_limit_help(form.limit).has_value();
  const bool busy = tab.edit_busy;
  if (kit_button(items, "common.save", translate_or("common.save", "Save"), valid && !busy)) slot = act::EditShareSave{};
  if (busy) {
    ImGui::SameLine();
    spinner(14, &app.repaint);
  }
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) slot = act::EditShareClose{};
  // Enter saves only when the button would and the message is not being edited; otherwise Escape
  // is looked at, which works while a save is running too.
  if (keys.confirm && !message_focused && valid && !busy)
    slot = act::EditShareSave{};
  else if (keys.cancel)
    slot = act::EditShareClose{};
}

}  // namespace quarn::gui
