// The connection editor's frame and its field grid. Every secret field is masked and one line
// high; the item table records its label, never its value, and a pasted text's line breaks become
// spaces (a service account's JSON stays a valid document).
#include "gui/pages/storage/storage_editor.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/sealed.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

constexpr float FIELD_WIDTH = 360;
constexpr Rgba WARNING_FILL{220, 160, 60, 22};
constexpr Rgba WARNING_TEXT{220, 160, 60, 255};
constexpr Rgba MESSAGE_RED{220, 80, 80, 255};
constexpr Rgba SIGNED_IN_GREEN{90, 170, 100, 255};
constexpr Rgba FAILED_RED{220, 80, 80, 255};

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// Records the widget just drawn. It reads ImGui's last item, so it must come straight after that
// widget, before anything else is submitted. The disabled flag also reflects an enclosing
// BeginDisabled, so fields in a greyed grid are recorded as disabled.
void note_item(ItemTable& items, std::string id, std::string key, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  const bool enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// Text that wraps at `width` pixels from here, in `colour` (the weak text colour when none).
void wrapped_label(ItemTable& items, const std::string& text, float width, const Rgba* colour = nullptr) {
  const ImVec4 c = colour ? ImVec4(colour->r / 255.0f, colour->g / 255.0f, colour->b / 255.0f, colour->a / 255.0f)
                          : ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::PushStyleColor(ImGuiCol_Text, c);
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  items.add_text(text);
}

std::string required(std::string label, bool marked) { return marked ? label + " *" : label; }

// Starts a table row, writes its label and leaves the cursor in the second column, so the next
// widget becomes the row's field. It works only between BeginTable and EndTable.
void row_label(ItemTable& items, const std::string& label) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  kit_label(items, label);
  ImGui::TableSetColumnIndex(1);
}

// 360 points, or what the cell has left in a narrow window.
void field_width() { ImGui::SetNextItemWidth(std::min(FIELD_WIDTH * pt_scale(), ImGui::GetContentRegionAvail().x)); }

// A field bound to `text`; true when it changed. Hints are recorded as drawn texts.
bool text_field(ItemTable& items, const char* id, std::string& text, const std::string& hint) {
  field_width();
  const bool changed = ImGui::InputTextWithHint(id, hint.c_str(), &text);
  // The typed value itself goes into the item table as the label, so a secret must go through
  // secret_field instead.
  note_item(items, id, "", text);
  if (!hint.empty()) items.add_text(hint);
  return changed;
}

// What the clipboard holds, with each line break as a space, for the one paste of a secret field.
struct LinePaste {
  const char* (*original)(void*) = nullptr;
  void* original_data = nullptr;
  std::string text;
};
// How clipboard_as_line finds its paste: set only while secret_field's input call runs, and null
// otherwise.
LinePaste* g_line_paste = nullptr;

// Called by ImGui in place of the installed clipboard reader. The pointer returned leads into the
// paste's own string, which secret_field keeps alive until the input call is over. Each break
// character becomes one space, so a CR LF pair turns into two; a null clipboard reads as empty.
const char* clipboard_as_line(void*) {
  LinePaste& p = *g_line_paste;
  const char* got = p.original ? p.original(p.original_data) : nullptr;
  p.text = got ? got : "";
  for (char& c : p.text)
    if (c == '\n' || c == '\r') c = ' ';
  return p.text.c_str();
}

// A masked field; the item table gets `label` in place of the value.
bool secret_field(ItemTable& items, const char* id, std::string& text, const std::string& hint, const std::string& label) {
  ImGuiIO& io = ImGui::GetIO();
  LinePaste paste{io.GetClipboardTextFn, io.ClipboardUserData, {}};
  g_line_paste = &paste;
  // The reader is swapped for this one input call. ClipboardUserData stays as it is, since the
  // replacement ignores its argument and hands the saved pointer to the original reader.
  io.GetClipboardTextFn = clipboard_as_line;
  field_width();
  const bool changed = ImGui::InputTextWithHint(id, hint.c_str(), &text, ImGuiInputTextFlags_Password);
  // Must be put back before `paste` goes out of scope: otherwise a later paste in another field
  // would run clipboard_as_line with no LinePaste behind it.
  io.GetClipboardTextFn = paste.original;
  g_line_paste = nullptr;
  // The copy held for a paste goes at once.
  wipe_bytes(paste.text.data(), paste.text.size());
  note_item(items, id, "", label);
  if (!hint.empty()) items.add_text(hint);
  return changed;
}

bool check_box(ItemTable& items, const char* key, std::string_view english, bool& value) {
  const std::string text = translate_or(key, english);
  // ImGui shows what stands before "##" and hashes the whole string, so two boxes with the same
  // wording stay distinct. The item table's id is built from the key alone and does not vary with
  // the language.
  const std::string id = text + "##" + key;
  const bool changed = ImGui::Checkbox(id.c_str(), &value);
  note_item(items, std::string("##") + key, key, text);
  return changed;
}

// The combo writes the choice straight into the form. The grid's shape was computed before this,
// so the new provider's rows appear from the next frame. It sets `dirty` itself, as it returns
// nothing that could feed the grid's `changed`.
void provider_list(ConnectionForm& f, ItemTable& items, StorageAction& action) {
  const ProviderPreset* chosen = s3_provider_preset(f.provider_id);
  const std::string face(chosen ? chosen->name : "Amazon S3");
  field_width();
  if (ImGui::BeginCombo("##s3.field.provider", face.c_str())) {
    for (const ProviderPreset& p : provider_presets()) {
      if (!provider_offered(p)) continue;
      const std::string name(p.name);
      const std::string id = "s3.provider:" + std::string(p.id);
      if (ImGui::Selectable((name + "##" + id).c_str(), p.id == f.provider_id)) {
        f.provider_id = std::string(p.id);
        f.dirty = true;
        action = sa::ProviderChanged{};
      }
      note_item(items, id, "", name);
    }
    ImGui::EndCombo();
  }
  note_item(items, "##s3.field.provider", "", face);
}

void drive_cell(ConnectionForm& f, ItemTable& items, StorageAction& action) {
  // While the browser is awaited there is no button, so no second sign-in can start from this
  // cell.
  if (f.drive_waiting) {
    spinner(14);
    ImGui::SameLine();
    muted_label(items, translate_or("s3.gdrive_waiting", "Waiting for the browser sign-in\u2026"));
    return;
  }
  // The same test as form_secret_present: a saved connection, or a non-empty secret entered since,
  // offers to connect again. A new form without a secret offers the first sign-in.
  const bool reconnect = f.original_id.has_value() || (f.secret_entered && !f.secret.empty());
  const bool clicked = reconnect ? kit_button(items, "s3.gdrive_reconnect",
                                              translate_or("s3.gdrive_reconnect", "Re-connect Google account"))
                                 : kit_button(items, "s3.gdrive_signin", translate_or("s3.gdrive_signin", "Sign in with Google"));
  if (clicked) action = sa::DriveSignIn{};
  // For Drive the form's access key holds the account's email.
  if (reconnect && !trim_white_space(f.access_key).empty())
    coloured_label(items, translate_args("s3.gdrive_connected_as", "Connected as {email}", {{"email", f.access_key}}),
                   SIGNED_IN_GREEN);
}

}  // namespace

void connection_form_grid(ConnectionForm& f, const EditorShape& shape, ItemTable& items, StorageAction& action,
                          bool editable) {
  // The item count before the grid, so that disable_from at the end starts at the first item the
  // grid added.
  const std::size_t first = items.items().size();
  ImGui::BeginDisabled(!editable);
  const float s = pt_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7 * s, 5 * s));
  // EndTable may run only if BeginTable returned true, while the style and disabled scopes opened
  // above are closed in either case.
  if (ImGui::BeginTable("##s3.editor_grid", 2, ImGuiTableFlags_None)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
    bool changed = false;
    const bool creating = !f.original_id;

    row_label(items, required(translate_or("s3.name", "Name"), true));
    // The flag is cleared as it is read, or the name field would take the focus back in each
    // frame. The call has to come before the field it aims at.
    if (std::exchange(f.focus_name, false)) ImGui::SetKeyboardFocusHere();
    // `|=` evaluates its right side whatever `changed` holds. With a short-circuiting `||`, the
    // fields after a changed one would not be drawn in that frame.
    changed |= text_field(items, "##s3.field.name", f.name, "");

    row_label(items, required(translate_or("s3.provider", "Provider"), true));
    provider_list(f, items, action);

    if (!shape.drive) {
      row_label(items, required(translate_or("s3.endpoint", "Endpoint"), shape.endpoint_required));
      changed |= text_field(items, "##s3.field.endpoint", f.endpoint,
                            shape.endpoint_required
                                ? translate_or("s3.endpoint_hint", "https://minio.example.com:9000")
                                : translate_or("s3.endpoint_hint_aws", "(derived from region \u2014 leave blank for AWS)"));
      if (shape.region_shown) {
        row_label(items, translate_or("s3.region", "Region"));
        changed |= text_field(items, "##s3.field.region", f.region, "us-east-1");
      }
      const bool local = shape.preset && shape.preset->kind == ProviderKind::LocalMount;
      row_label(items, required(std::string(shape.bucket_label), true));
      changed |= text_field(items, "##s3.field.bucket", f.bucket, local ? "C:/data or /mnt/nas/share" : "");
    } else {
      row_label(items, required(translate_or("s3.gdrive_account", "Google account"), creating));
      drive_cell(f, items, action);
    }

    row_label(items, translate_or("s3.prefix", "Prefix"));
    changed |= text_field(items, "##s3.field.prefix", f.prefix,
                          translate_or("s3.prefix_hint", "optional folder, e.g. backups/2026"));

    if (shape.credentials_shown) {
      if (shape.access_key_shown) {
        row_label(items, required(std::string(shape.access_key_label), true));
        changed |= text_field(items, "##s3.field.access_key", f.access_key, "");
      }
      // The secret is marked as required only for a new connection; when editing, blank keeps the
      // saved one. The star is for the row's label, while the field's item is recorded under the
      // plain one.
      const std::string label = required(std::string(shape.secret_label), creating);
      row_label(items, label);
      if (secret_field(items, "##s3.field.secret", f.secret,
                       creating ? std::string()
                                : translate_or("s3.secret_hint_edit", "(leave blank to keep the saved secret)"),
                       std::string(shape.secret_label))) {
        // Stays true if the text is then erased, which is why form_secret_present also asks for a
        // non-empty secret.
        f.secret_entered = true;
        changed = true;
      }
      row_label(items, translate_or("s3.options", "Options"));
      changed |= check_box(items, "s3.path_style", "Path-style addressing (MinIO etc.)", f.path_style);
      changed |= check_box(items, "s3.allow_http", "Allow http:// (Azure: use the Azurite emulator)", f.allow_http);
      if (shape.checksum_shown)
        changed |= check_box(items, "s3.checksum", "Verify integrity (SHA-256 on upload)", f.checksum);
    }
    if (changed) {
      f.dirty = true;
      // An edit makes the last test's outcome out of date. The value 2 is neither 1 (reachable)
      // nor 0 (failed), so editor_button_row shows no verdict.
      f.test_state = 2;
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndDisabled();
  if (!editable) items.disable_from(first);
}

void editor_button_row(ItemTable& items, const std::optional<std::string>& problem, bool testing,
                       std::uint8_t test_state, StorageAction& action) {
  if (kit_button(items, "common.save", translate_or("common.save", "Save"), !problem && !testing))
    action = sa::SaveConnection{};
  // Asks about the Save button, so it must stay directly behind it. The flag lets the tip appear
  // over a greyed Save too.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string tip = translate_or("s3.save_shortcut", "Save connection (Ctrl+Enter)");
    ImGui::SetTooltip("%s", tip.c_str());
    items.add_text(tip);
  }
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) action = sa::CloseEditor{};
  ImGui::SameLine();
  // Unlike Save, this does not look at `problem`, so whoever carries out TestConnection cannot
  // take a valid form for granted.
  if (kit_button(items, "s3.test_connection", translate_or("s3.test_connection", "Test connection"), !testing))
    action = sa::TestConnection{};
  if (testing) {
    ImGui::SameLine();
    spinner(14);
  } else if (test_state == 1) {
    ImGui::SameLine();
    coloured_label(items, translate_or("s3.reachable", "\u2713 reachable"), SIGNED_IN_GREEN);
  } else if (test_state == 0) {
    ImGui::SameLine();
    coloured_label(items, translate_or("s3.failed", "\u2715 failed"), FAILED_RED);
  }
}

void http_warning_text(ItemTable& items) {
  const std::string text = translate_or("s3.http_warning",
                                        "Unencrypted HTTP can expose credentials and file contents. Use it only for a "
                                        "trusted local endpoint.");
  items.add_text(text);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(WARNING_TEXT.r / 255.0f, WARNING_TEXT.g / 255.0f, WARNING_TEXT.b / 255.0f, 1));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

void draw_connection_editor(StorageView& v, ItemTable& items, StorageAction& action, bool enabled) {
  if (!v.editor_form) return;
  ConnectionForm& f = *v.editor_form;
  heading_label(items, f.original_id ? translate_or("s3.edit_integration", "Edit integration")
                                     : translate_or("s3.new_integration", "New integration"));
  muted_label(items, translate_or("s3.required_hint", "Fields marked with * are required."));
  space(10);
  const EditorShape shape = editor_shape(f.provider_id);
  // The fields are locked while a test runs, so the user cannot edit the form away from what is
  // being tested.
  connection_form_grid(f, shape, items, action, !f.testing);
  // Wrapped notes keep to the grid's width.
  const float note_width = (FIELD_WIDTH + 200) * pt_scale();
  if (shape.drive) {
    space(8);
    wrapped_label(items,
                  translate_or("s3.gdrive_hint",
                               "quarn sees only the files it uploaded to your Drive (plus files you explicitly open "
                               "to it) \u2014 never the rest of your Drive."),
                  note_width);
  }
  if (f.allow_http) {
    space(8);
    card("s3.http_warning", CardLook{WARNING_FILL, current_palette().inactive.bg_stroke.colour, 8, 10, FIELD_WIDTH + 200},
         [&] { http_warning_text(items); });
  }
  // Checked after the grid, so that Save and the note below it judge the values as edited in this
  // frame.
  const std::optional<std::string> problem = validate_s3_form(f);
  space(12);
  editor_button_row(items, problem, f.testing, f.test_state, action);
  if (problem) {
    space(4);
    wrapped_label(items, *problem, note_width);
  }
  if (f.message) {
    space(4);
    wrapped_label(items, *f.message, note_width, &MESSAGE_RED);
  }
  if (!enabled) return;
  // The keys come last and overwrite an action that a button chose in the same frame. Escape
  // returns first, so it wins over Ctrl+Enter. Passing `false` turns key repeat off, so holding a
  // key acts once.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    action = sa::CloseEditor{};
    return;
  }
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  if (!problem && ImGui::GetIO().KeyCtrl && enter) action = sa::SaveConnection{};
}

}  // namespace quarn::gui
