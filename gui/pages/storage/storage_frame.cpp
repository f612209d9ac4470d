#include "gui/pages/storage/storage_frame.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "core/settings/presets.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_browser.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/widgets/bodies/storage_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

constexpr Rgba ERROR_RED{220, 80, 80, 255};
constexpr Rgba STATUS_GREEN{90, 170, 100, 255};
constexpr Rgba REPLACE_RED{180, 48, 58, 255};

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

const s3::Profile* saved_with_id(const StorageView& v, const std::string& id) {
  auto it = std::ranges::find_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == id; });
  return it == v.saved_connections.end() ? nullptr : &*it;
}

// A body `width` points wide whose texts wrap inside it.
template <class Body>
void confirmation_body(float width, Body body) {
  const float w = width * pt_scale();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
  ImGui::Dummy(ImVec2(w, 0));
  body();
  ImGui::PopTextWrapPos();
}

void body_text(ItemTable& items, const std::string& text) {
  items.add_text(text);
  ImGui::TextWrapped("%s", text.c_str());
}

void button_row(ItemTable& items, StorageAction& action,
                std::initializer_list<std::tuple<const char*, std::string, StorageAction>> buttons) {
  space(8);
  bool first = true;
  for (const auto& [key, label, chosen] : buttons) {
    if (!first) ImGui::SameLine();
    first = false;
    if (kit_button(items, key, label)) action = chosen;
  }
}

void remove_body(const s3::Profile& p, ItemTable& items, StorageAction& action) {
  confirmation_body(400, [&] {
    strong_label(items, p.name);
    const ProviderPreset* preset = s3_provider_preset(p.provider_id);
    muted_label(items, std::string(preset ? preset->name : "S3") + " \xC2\xB7 " + p.bucket);
    space(6);
    body_text(items, translate_or("s3.remove_integration_body",
                                  "Files in the storage will not be deleted. The saved connection and its stored "
                                  "secret will be removed from this device."));
    space(8);
    if (const auto answer = remove_integration_buttons(items)) {
      if (*answer == StorageAnswer::Confirm) {
        action = sa::ConfirmRemoveConnection{};
      } else {
        action = sa::CancelRemoveConnection{};
      }
    }
  });
}

void delete_body(const RemoteEntry& e, ItemTable& items, StorageAction& action) {
  if (const auto answer = delete_object_body(items, e.name, e.key, e.folder)) {
    if (*answer == StorageAnswer::Confirm) {
      action = sa::ConfirmDelete{};
    } else {
      action = sa::CancelDelete{};
    }
  }
}

void unsaved_body(ItemTable& items, StorageAction& action) {
  confirmation_body(380, [&] {
    body_text(items, translate_or("s3.unsaved_changes_body", "Changes to this connection have not been saved."));
    button_row(items, action,
               {{"s3.discard_changes", translate_or("s3.discard_changes", "Discard changes"), sa::DiscardChanges{}},
                {"s3.keep_editing", translate_or("s3.keep_editing", "Keep editing"), sa::KeepEditing{}}});
  });
}

void remote_conflict_body(const UploadRequest& r, ItemTable& items, StorageAction& action) {
  upload_conflict_body(items, r.remote_name, r.folder, [&] {
    if (kit_button(items, "s3.keep_both", translate_or("s3.keep_both", "Keep both"))) action = sa::KeepBothRemote{};
    ImGui::SameLine();
    if (filled_button(items, "s3.replace", translate_or("s3.replace", "Replace"), REPLACE_RED, true))
      action = sa::ReplaceRemote{};
    ImGui::SameLine();
    if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) action = sa::CancelUploadConflict{};
  });
}

void download_conflict_body(const DownloadRequest& r, ItemTable& items, StorageAction& action) {
  confirmation_body(440, [&] {
    strong_label(items, r.entry.name);
    muted_label(items, r.local_target);
    space(6);
    body_text(items, translate_or("s3.local_conflict_body",
                                  "Replace the local item, keep both with a numbered name, or cancel the download."));
    if (r.entry.folder)
      body_text(items, translate_or("s3.replace_local_folder_hint",
                                    "Replacing a folder merges its contents and replaces files with matching names."));
    space(12);
    if (kit_button(items, "s3.keep_both", translate_or("s3.keep_both", "Keep both"))) action = sa::KeepBothLocal{};
    ImGui::SameLine();
    if (filled_button(items, "s3.replace", translate_or("s3.replace", "Replace"), REPLACE_RED, true))
      action = sa::ReplaceLocal{};
    ImGui::SameLine();
    if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) action = sa::CancelDownloadConflict{};
  });
}

// Draws the confirmation of highest rank; Escape then chooses its cancel, over every other choice.
void draw_confirmation(GuiApp& app, StorageAction& action) {
  StorageView& v = *app.storage;
  const auto which = shown_confirmation(v);
  if (!which) return;
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  auto window = [&](const char* id, std::string title, auto body) {
    modal_frame(app, ModalLook{id, std::move(title), 170, false}, body);
  };
  switch (*which) {
    case StorageConfirmation::Remove:
      if (const s3::Profile* p = saved_with_id(v, *v.pending_removal_id))
        window("storage_remove", translate_or("s3.remove_integration_title", "Remove integration?"),
               [&] { remove_body(*p, app.items, action); });
      if (escape) action = sa::CancelRemoveConnection{};
      return;
    case StorageConfirmation::Delete:
      if (const RemoteEntry* e = held_in_listing(v, *v.delete_pending))
        window("storage_delete",
               e->folder ? translate_or("s3.delete_folder_title", "Delete folder and its contents?")
                         : translate_or("s3.delete_object_title", "Delete object?"),
               [&] { delete_body(*e, app.items, action); });
      if (escape) action = sa::CancelDelete{};
      return;
    case StorageConfirmation::Unsaved:
      window("storage_unsaved", translate_or("s3.unsaved_changes_title", "Discard unsaved changes?"),
             [&] { unsaved_body(app.items, action); });
      if (escape) action = sa::KeepEditing{};
      return;
    case StorageConfirmation::UploadConflict:
      window("storage_upload_conflict",
             translate_or("s3.remote_conflict_title", "An item with this name already exists"),
             [&] { remote_conflict_body(*v.remote_conflict, app.items, action); });
      if (escape) action = sa::CancelUploadConflict{};
      return;
    case StorageConfirmation::DownloadConflict:
      window("storage_download_conflict",
             translate_or("s3.local_conflict_title", "An item already exists at the destination"),
             [&] { download_conflict_body(*v.local_conflict, app.items, action); });
      if (escape) action = sa::CancelDownloadConflict{};
      return;
  }
}

void error_line(ItemTable& items, const std::string& text, StorageAction& action) {
  coloured_label(items, "\xE2\x9C\x95 " + text, ERROR_RED);
  ImGui::SameLine();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0));
  if (kit_button(items, "s3.dismiss", translate_or("s3.dismiss", "dismiss"))) action = sa::DismissError{};
  ImGui::PopStyleVar();
}

}  // namespace

std::optional<StorageConfirmation> shown_confirmation(const StorageView& v) {
  if (v.pending_removal_id) return StorageConfirmation::Remove;
  if (v.delete_pending) return StorageConfirmation::Delete;
  if (v.unsaved_prompt) return StorageConfirmation::Unsaved;
  if (v.remote_conflict) return StorageConfirmation::UploadConflict;
  if (v.local_conflict) return StorageConfirmation::DownloadConflict;
  return std::nullopt;
}

// The central panel already heads the page with "Storages"; the row holds the button, which waits
// while the editor is open.
void storage_title_row(ItemTable& items, StorageAction& action, bool enabled) {
  const std::string label = translate_or("s3.new_integration_button", "+ New integration");
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::CalcTextSize(label.c_str()).x + style.FramePadding.x * 2;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
  if (kit_button(items, "s3.new_integration_button", label, enabled)) action = sa::NewConnection{};
}

void s3_tab_dialogs(GuiApp& app) {
  StorageView& v = *app.storage;
  const StorageSite site{app.runtime->executor(), app.repaint};
  take_upload_pick(v, site);
  apply_storage_replies(v, site);
  take_speedtest_events(v);
  // Running transfers move their rows without any input, so they ask for frames as busy flags do.
  if (storage_busy(v) || !v.transfer_rows.empty()) app.repaint.request_after(STORAGE_BUSY_REPAINT);

  StorageAction action = sa::NoAction{};
  const bool pending = storage_confirmation_pending(v);
  const std::size_t first_item = app.items.items().size();
  ImGui::BeginDisabled(pending);
  space(4);
  storage_title_row(app.items, action, !v.editor_form);
  space(6);
  space(6);
  ImGui::Separator();
  space(6);
  if (v.load_error) coloured_label(app.items, "\xE2\x9A\xA0 " + *v.load_error, ERROR_RED);
  // The body takes the height left over by the lines under it that this frame shows.
  const float line = 6 + ImGui::GetFrameHeightWithSpacing() / pt_scale();
  const float below = line * static_cast<float>(v.bucket_missing_id.has_value() + v.status_message.has_value() +
                                                v.error_message.has_value());
  const float height = std::max(ImGui::GetContentRegionAvail().y / pt_scale() - below - 4, 280.0f);
  draw_storage_body(v, app.items, action, height, v.connections_collapsed ? 30 : 220, app.repaint);
  if (v.bucket_missing_id) {
    const s3::Profile* p = saved_with_id(v, *v.bucket_missing_id);
    space(6);
    draw_bucket_prompt(app.items, p ? p->bucket : std::string(), v.create_bucket_busy, action);
  }
  if (v.status_message) {
    space(6);
    coloured_label(app.items, *v.status_message, STATUS_GREEN);
  }
  if (v.error_message) {
    space(6);
    error_line(app.items, *v.error_message, action);
  }
  ImGui::EndDisabled();
  if (pending) app.items.disable_from(first_item);

  draw_confirmation(app, action);
  run_storage_action(v, std::move(action), site);
}

void draw_storage_view(GuiApp& app) { s3_tab_dialogs(app); }

}  // namespace quarn::gui
