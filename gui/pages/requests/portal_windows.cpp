#include "gui/pages/requests/portal_windows.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/text.hpp"
#include "gui/app/dialog_layer.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/portal_form.hpp"
#include "gui/pages/requests/requests_body.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/dialog_keys.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace {

constexpr float FIELD_WIDE = 320;
constexpr float DEST_WIDTH = 284;
constexpr float PASSWORD_WIDTH = 220;
constexpr float GB_WIDTH = 100;

void note_item(ItemTable& items, std::string id, std::string key, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  const bool enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// Cuts the text after `max` characters whatever the edit was (typing, pasting).
int keep_at_most(ImGuiInputTextCallbackData* data) {
  const std::size_t max = *static_cast<const std::size_t*>(data->UserData);
  const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  std::size_t at = 0;
  for (std::size_t n = 0; n < max && at < text.size(); ++n)
    if (next_code_point(text, at) < 0) ++at;
  if (at < text.size()) data->DeleteChars(static_cast<int>(at), static_cast<int>(text.size() - at));
  return 0;
}

// A one-line editor of `width` points with a hint, at most `max` characters (0: no limit).
bool text_row(ItemTable& items, const char* id, std::string& text, float width, std::string_view hint,
              std::size_t max, ImGuiInputTextFlags flags = 0) {
  ImGui::SetNextItemWidth(width * pt_scale());
  const std::string shown_hint(hint);
  bool changed = false;
  if (max > 0) {
    changed = ImGui::InputTextWithHint(id, shown_hint.c_str(), &text, flags | ImGuiInputTextFlags_CallbackEdit,
                                       keep_at_most, &max);
  } else {
    changed = ImGui::InputTextWithHint(id, shown_hint.c_str(), &text, flags);
  }
  note_item(items, id, "", (flags & ImGuiInputTextFlags_Password) ? std::string() : text);
  return changed;
}

void counter(ItemTable& items, std::string_view text, std::size_t max) { char_count_label(items, text, max); }

void row_label(ItemTable& items, std::string_view key, std::string_view english) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or(key, english));
  ImGui::TableSetColumnIndex(1);
}

void expiry_box(ItemTable& items, std::uint32_t& expiry, bool editing) {
  const char* id = editing ? "##request.expiry_edit" : "##request.expiry_new";
  const std::string face = translate(expiry_label_key(expiry, editing));
  ImGui::SetNextItemWidth(PASSWORD_WIDTH * pt_scale());
  if (ImGui::BeginCombo(id, face.c_str())) {
    const std::size_t count = editing ? EXPIRY_CHOICES_EDIT.size() : EXPIRY_CHOICES_NEW.size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view key = editing ? EXPIRY_CHOICES_EDIT[i].key : EXPIRY_CHOICES_NEW[i].key;
      const std::string text = translate(key);
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(text.c_str(), i == expiry)) expiry = static_cast<std::uint32_t>(i);
      note_item(items, std::string(id) + "." + std::to_string(i), std::string(key), text);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  note_item(items, id, "", face);
}

}  // namespace

void portal_name_field(ItemTable& items, std::string& name, bool focus_name) {
  ImGui::BeginGroup();
  if (focus_name) ImGui::SetKeyboardFocusHere();
  text_row(items, "##request.field_name", name, FIELD_WIDE, "", PORTAL_NAME_MAX);
  counter(items, name, PORTAL_NAME_MAX);
  ImGui::EndGroup();
}

void draw_portal_form_fields(ItemTable& items, PortalDialog& dialog, bool focus_name, PortalFormOut& out) {
  const float s = pt_scale();
  const bool editing = dialog.editing();

  row_label(items, "request.field_name", "Name");
  portal_name_field(items, dialog.name, focus_name);

  row_label(items, "request.field_dest", "Destination folder");
  text_row(items, "##request.field_dest", dialog.dest_path, DEST_WIDTH,
           translate_or("request.field_dest_hint", "Requests/<name>"), 0);
  ImGui::SameLine();
  if (kit_button(items, "request.pick_folder", "\xE2\x80\xA6")) out.pick_folder = true;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", translate_or("request.pick_folder", "Choose folder").c_str());

  row_label(items, "request.field_message", "Message");
  ImGui::BeginGroup();
  std::size_t message_max = PORTAL_MESSAGE_MAX;
  ImGui::InputTextMultiline("##request.field_message", &dialog.message,
                            ImVec2(FIELD_WIDE * s, ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2),
                            ImGuiInputTextFlags_CallbackEdit, keep_at_most, &message_max);
  out.message_focused = ImGui::IsItemActive();
  note_item(items, "##request.field_message", "", dialog.message);
  counter(items, dialog.message, PORTAL_MESSAGE_MAX);
  ImGui::EndGroup();

  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(1);
  const std::string require = translate_or("request.field_require_email", "Senders must give an e-mail address");
  ImGui::Checkbox((require + "##request.field_require_email").c_str(), &dialog.require_email);
  note_item(items, "##request.field_require_email", "request.field_require_email", require);

  row_label(items, "request.field_password", "Password");
  ImGui::BeginDisabled(dialog.clear_password);
  const bool has_password = dialog.edited() != nullptr && dialog.edited()->has_password;
  text_row(items, "##request.field_password", dialog.password, PASSWORD_WIDTH,
           has_password ? translate_or("cloud.keep_current", "(keep current)") : translate_or("cloud.optional", "optional"),
           0, ImGuiInputTextFlags_Password);
  ImGui::EndDisabled();
  if (const records::Portal* stored = dialog.edited(); stored != nullptr && stored->has_password) {
    ImGui::SameLine();
    const std::string remove = translate_or("cloud.remove_password", "Remove password");
    ImGui::Checkbox((remove + "##cloud.remove_password").c_str(), &dialog.clear_password);
    note_item(items, "##cloud.remove_password", "cloud.remove_password", remove);
  }

  row_label(items, "request.field_expiry", "Expires");
  expiry_box(items, dialog.expiry, editing);

  // 100 points, or as wide as the hint needs in the language shown.
  const std::string blank_hint = translate_or("request.default_hint", "blank = default");
  const float gb_width = std::max(GB_WIDTH, (ImGui::CalcTextSize(blank_hint.c_str()).x +
                                             ImGui::GetStyle().FramePadding.x * 2 + 2) / s);
  row_label(items, "request.field_max_package", "Max package size (GB)");
  text_row(items, "##request.field_max_package", dialog.max_package_gb, gb_width, blank_hint, 0);
  row_label(items, "request.field_daily_cap", "Daily cap (GB)");
  text_row(items, "##request.field_daily_cap", dialog.daily_cap_gb, gb_width, blank_hint, 0);

  row_label(items, "request.field_recipients", "Recipients");
  ImGui::BeginGroup();
  text_row(items, "##request.field_recipients", dialog.recipients, FIELD_WIDE,
           translate_or("request.field_recipients_hint", "e-mail addresses, comma-separated"), PORTAL_RECIPIENTS_MAX);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + FIELD_WIDE * s);
  muted_label(items, translate_or("request.recipients_note",
                                  "Kept for e-mail notifications about new packages \xE2\x80\x94 a later version will send "
                                  "them."));
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

void draw_portal_form_grid(ItemTable& items, bool editable, PortalDialog& dialog, bool focus_first, PortalFormOut& out) {
  const float s = pt_scale();
  const std::size_t first = items.items().size();
  ImGui::BeginDisabled(!editable);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8 * s, 5 * s));
  if (ImGui::BeginTable("##request.portal_form", 2, ImGuiTableFlags_SizingFixedFit)) {
    draw_portal_form_fields(items, dialog, focus_first, out);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndDisabled();
  if (!editable) items.disable_from(first);
}

void draw_portal_form_body(ItemTable& items, bool picker_open, PortalDialog& dialog, bool focus_first,
                           PortalFormOut& out, PageSlot& slot) {
  const float s = pt_scale();
  const bool editing = dialog.editing();
  draw_portal_form_grid(items, !picker_open && !dialog.saving, dialog, focus_first, out);

  const std::optional<std::string> check = validate_request_form(dialog);
  const Palette& palette = current_palette();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520 * s);
  if (dialog.form_error) {
    coloured_label(items, *dialog.form_error, palette.error);
  } else if (check) {
    coloured_label(items, *check, palette.error);
  } else {
    muted_label(items, translate_or("request.form_help", "Senders see the name and the message on the portal page."));
  }
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8 * s));

  const bool can_save = !check && !dialog.saving && !picker_open;
  if (!picker_open) {
    const DialogKeys keys = dialog_key_actions({});
    if (keys.cancel) slot = page_act::CancelDialog{};
    if (keys.confirm && !out.message_focused && can_save) slot = page_act::SaveDialog{};
  }
  const bool save = editing ? kit_button(items, "common.save", translate_or("common.save", "Save"), can_save)
                            : kit_button(items, "request.create", translate_or("request.create", "Create portal"), can_save);
  if (save && can_save) slot = page_act::SaveDialog{};
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) slot = page_act::CancelDialog{};
  if (dialog.saving) {
    ImGui::SameLine();
    spinner(14);
  }
}

void draw_portal_dialog_window(RequestTab& tab, GuiApp& app, PageSlot& slot) {
  if (!tab.dialog.open()) return;
  const bool focus_first = tab.focus_request == RequestFocus::PortalDialog;
  const std::string title = tab.dialog.editing() ? translate_or("request.dialog_edit_title", "Edit portal")
                                                 : translate_or("request.dialog_new_title", "New portal");
  PortalFormOut out;
  // A window that sizes itself to its body is hidden in its first frame, where a field cannot
  // take the focus: the request waits for the frame the window is shown.
  bool appearing = true;
  const bool open = dialog_window(app, title, [&] {
    appearing = ImGui::IsWindowAppearing();
    draw_portal_form_body(app.items, tab.folder_picker.has_value(), tab.dialog, focus_first, out, slot);
  });
  if (focus_first && !appearing) tab.focus_request = RequestFocus::None;
  if (out.pick_folder) slot = page_act::OpenFolderPicker{};
  if (!open) slot = page_act::CancelDialog{};
}

void draw_folder_picker_body(ItemTable& items, const FolderPicker& picker, PageSlot& slot) {
  const float s = pt_scale();
  const float width = PICKER_WIDTH * s;
  ImGui::Dummy(ImVec2(width, 0));
  picker_breadcrumb(items, picker.path, slot);
  ImGui::Dummy(ImVec2(0, 6 * s));

  const float row = ImGui::GetFrameHeightWithSpacing();
  const float rows = static_cast<float>(std::max<std::size_t>(picker.folders.size(), 1));
  const float height = std::min(PICKER_LIST_HEIGHT * s, rows * row + ImGui::GetStyle().WindowPadding.y * 2);
  if (ImGui::BeginChild("##request.pick_list", ImVec2(width, height), true)) {
    // The state first; the names the picker holds follow in every case.
    if (picker.loading) {
      ImGui::AlignTextToFramePadding();
      spinner(14);
      ImGui::SameLine();
      muted_label(items, translate_or("s3.listing", "listing\xE2\x80\xA6"));
    } else if (picker.error) {
      ImGui::PushTextWrapPos(0);
      coloured_label(items, *picker.error, current_palette().error);
      ImGui::PopTextWrapPos();
    } else if (picker.folders.empty()) {
      muted_label(items, translate_or("request.pick_empty", "No sub-folders here"));
    }
    for (const std::string& name : picker.folders) {
      const std::string label = std::string(icon_glyph(Icon::Folder)) + " " + name;
      ImGui::PushID(name.c_str());
      if (ImGui::Selectable(label.c_str())) slot = page_act::BrowseFolder{picker.path.empty() ? name : picker.path + "/" + name};
      note_item(items, "request.pick_folder." + name, "", name);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 8 * s));

  // The keys after the buttons, so a key wins over a click in the same frame; a button that holds
  // the focus takes Enter as its own click.
  const DialogKeys keys = dialog_key_actions({});
  const bool choose = kit_button(items, "request.pick_this", translate_or("request.pick_this", "Choose this folder"));
  const bool choose_focused = ImGui::IsItemFocused(), choose_key = keyboard_activated();
  ImGui::SameLine();
  const bool cancel = kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"));
  const bool cancel_focused = ImGui::IsItemFocused(), cancel_key = keyboard_activated();
  if (choose || choose_key) slot = page_act::ChooseFolder{};
  if (cancel || cancel_key) slot = page_act::ClosePicker{};
  if (keys.confirm && !choose_focused && !cancel_focused) slot = page_act::ChooseFolder{};
  if (keys.cancel) slot = page_act::ClosePicker{};
}

void draw_folder_picker_window(RequestTab& tab, GuiApp& app, PageSlot& slot) {
  if (!tab.folder_picker) return;
  const bool open = dialog_window(app, translate_or("request.pick_folder", "Choose folder"),
                                  [&] { draw_folder_picker_body(app.items, *tab.folder_picker, slot); });
  if (!open) slot = page_act::ClosePicker{};
}

void draw_delete_portal_body(ItemTable& items, bool take_focus, PageSlot& slot) {
  const float s = pt_scale();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360 * s);
  kit_label(items, translate_or("request.delete_body",
                                "The link stops working for senders. Packages already received stay in your qCloud."));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8 * s));
  delete_confirm_buttons(items, take_focus, slot, page_act::ConfirmDeletePortal{}, page_act::CancelDeletePortal{});
}

void draw_delete_portal_window(RequestTab& tab, GuiApp& app, PageSlot& slot) {
  if (!tab.portal_to_delete) return;
  const bool focus = tab.focus_request == RequestFocus::DeletePortal;
  const std::string title =
      translate_args("request.delete_title", "Delete portal \xE2\x80\x9C{name}\xE2\x80\x9D?", {{"name", tab.portal_to_delete->name}});
  bool appearing = true;
  const bool open = dialog_window(app, title, [&] {
    appearing = ImGui::IsWindowAppearing();
    draw_delete_portal_body(app.items, focus, slot);
  });
  if (focus && !appearing) tab.focus_request = RequestFocus::None;
  if (!open) slot = page_act::CancelDeletePortal{};
}

void draw_delete_package_window(RequestTab& tab, GuiApp& app, PageSlot& slot) {
  if (!tab.package_to_delete) return;
  const std::string name = package_display_name(*tab.package_to_delete);
  const std::string title =
      translate_args("request.pkg_delete_title", "Delete package \xE2\x80\x9C{name}\xE2\x80\x9D?", {{"name", name}});
  bool appearing = true;
  const bool open = dialog_window(app, title, [&] {
    appearing = ImGui::IsWindowAppearing();
    draw_delete_package_body(tab, app, slot);
  });
  if (tab.focus_request == RequestFocus::DeletePackage && !appearing) tab.focus_request = RequestFocus::None;
  if (!open) slot = page_act::CancelDeletePackage{};
}

}  // namespace quarn::gui
