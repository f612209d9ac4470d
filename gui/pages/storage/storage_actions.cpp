/*
 * Turns one StorageAction into changes of the StorageView and, where work is needed, a spawned
 * task. The page hands over an action, std::visit picks the matching overload of Dispatch, and
 * that overload edits the view directly or calls one of the helpers above it. Questions to the
 * user are kept in the view as optional values: an asking action fills one, and the confirming
 * action takes it out before acting, so a repeated confirm finds nothing. Uploads come in by a
 * second route, where the chooser opened here is polled for its answer and the picked path goes to
 * a destination check first.
 */
#include "gui/pages/storage/storage_actions.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/settings/presets.hpp"
#include "core/text.hpp"
#include "gui/format/names.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_paths.hpp"
#include "gui/pages/storage/storage_snapshot.hpp"
#include "s3/storage_config.hpp"

namespace quarn::gui {

namespace {

namespace fs = std::filesystem;

// A path made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Moves to `path` and lists it, unless a segment would climb out of the connection's root.
void browse_to(StorageView& v, std::string path, const StorageSite& site) {
  // The check comes before current_path is touched, so a refused path leaves the user in the
  // folder already shown, with the reason as the error message.
  if (auto refused = dot_segment_error(path)) {
    v.error_message = std::move(*refused);
    return;
  }
  v.current_path = std::move(path);
  spawn_s3_listing(v, site);
}

// The generation goes up with each form put in or dropped here, so a number remembered for an
// earlier form no longer matches the current one.
void replace_editor(StorageView& v, ConnectionForm form) {
  ++v.editor_generation;
  v.editor_form = std::move(form);
}

// Starts from the first preset that is both listed and available. When there is none, the form
// keeps its own defaults and still opens.
void new_connection(StorageView& v) {
  const ProviderPreset* chosen = nullptr;
  for (const ProviderPreset& p : provider_presets())
    if (p.listed && s3::provider_available(p.id)) {
      chosen = &p;
      break;
    }
  ConnectionForm form;
  if (chosen) {
    form.provider_id = std::string(chosen->id);
    form.endpoint = preset_endpoint(*chosen, "");
    form.path_style = chosen->path_style;
  }
  form.focus_name = true;
  replace_editor(v, std::move(form));
  v.status_message.reset();
  v.error_message.reset();
}

void select_connection(StorageView& v, std::size_t i, const StorageSite& site) {
  if (i >= v.saved_connections.size()) return;
  // Copied, because the view may be reset below before the id is stored as the selection.
  const std::string id = v.saved_connections[i].id;
  // The view is reset when another connection is open, or when none is open and another is being
  // opened. Choosing the open connection again keeps it and only lists it anew at the end.
  if ((v.connected_id && *v.connected_id != id) || (!v.connected_id && v.connecting_id && *v.connecting_id != id))
    reset_storage_view(v);
  v.selected_id = id;
  // The missing-bucket prompt belongs to one connection, so it stays only while that same one is
  // selected.
  if (v.bucket_missing_id && *v.bucket_missing_id != id) v.bucket_missing_id.reset();
  v.error_message.reset();
  v.status_message.reset();
  if (v.connected_id && *v.connected_id == id) spawn_s3_listing(v, site);
}

void test_connection(StorageView& v, const StorageSite& site) {
  if (!v.editor_form) return;
  ConnectionForm& f = *v.editor_form;
  // A form that fails validation starts no task; the problem is shown in the editor itself, not in
  // the page's error message.
  if (auto problem = validate_s3_form(f)) {
    f.message = std::move(*problem);
    return;
  }
  f.testing = true;
  f.test_state = 2;
  f.message.reset();
  std::optional<std::string> secret;
  // Without a newly typed secret the test gets nullopt rather than an empty string, which keeps
  // "not entered" apart from a value.
  if (f.secret_entered && !f.secret.empty()) secret = f.secret;
  spawn_s3_test_connection(v, profile_from_form(f), std::move(secret), site);
}

void provider_changed(StorageView& v) {
  if (!v.editor_form) return;
  ConnectionForm& f = *v.editor_form;
  const ProviderPreset* preset = s3_provider_preset(f.provider_id);
  if (!preset) return;
  f.path_style = preset->path_style;
  // Only a blank endpoint is filled in, so one that is already there survives a change of
  // provider. The region is trimmed first because it goes into the preset's address.
  if (trim_white_space(f.endpoint).empty()) f.endpoint = preset_endpoint(*preset, trim_white_space(f.region));
  f.dirty = true;
  f.test_state = 2;
}

void open_upload_picker(StorageView& v, bool folder, const StorageSite& site) {
  platform::PickRequest request{folder ? platform::PickKind::Folder : platform::PickKind::Files,
                                folder ? translate_or("s3.upload_folder", "Upload folder")
                                       : translate_or("s3.upload_file", "Upload file"),
                                ""};
  // The kind is stored only when the chooser really opened. Otherwise a refused second request
  // would change how the answer of the first is read in take_upload_pick.
  if (v.upload_picker.open(std::move(request), [repaint = site.repaint] { repaint.request(); }))
    v.upload_pick_folder = folder;
}

// Builds the request for a file or a folder and either starts it or parks it in local_conflict,
// where ReplaceLocal, KeepBothLocal or CancelDownloadConflict pick it up.
void download(StorageView& v, std::size_t i, const StorageSite& site) {
  if (i >= v.listing.size()) return;
  DownloadRequest request{v.listing[i], {}, {}};
  const std::string_view dir = trim_white_space(v.download_dir);
  if (dir.empty()) {
    v.error_message = translate_or("s3.err_download_destination", "Choose a download folder before starting the download.");
    return;
  }
  std::error_code ec;
  const fs::path base{std::string(dir)};
  // A folder that does not exist yet passes; only an existing path that is something other than a
  // folder is refused.
  if (fs::exists(base, ec) && !fs::is_directory(base, ec)) {
    v.error_message = translate_or("s3.err_download_destination_not_folder", "The download destination must be a folder.");
    return;
  }
  // The local name goes through safe_file_name, while remote_folder below is built from the
  // entry's name as stored, since it has to match the remote side.
  request.local_target = (base / s3::safe_file_name(request.entry.name)).string();
  if (request.entry.folder) request.remote_folder = child_path(v.current_path, request.entry.name);
  ec.clear();
  (void)fs::symlink_status(request.local_target, ec);
  if (!ec) {
    v.local_conflict = std::move(request);
    return;
  }
  spawn_s3_download(v, std::move(request), site);
}

void keep_both_remote(StorageView& v, const StorageSite& site) {
  auto request = std::exchange(v.remote_conflict, std::nullopt);
  if (!request) return;
  std::vector<std::string> names;
  names.reserve(v.listing.size());
  for (const RemoteEntry& e : v.listing) names.push_back(e.name);
  // The new name is chosen against the names in the current listing, not by asking the storage
  // again.
  request->remote_name = unique_name_among(request->remote_name, request->folder, names);
  spawn_s3_upload(v, std::move(*request), site);
}

void cancel_transfer(StorageView& v, std::uint64_t id) {
  auto it = std::ranges::find_if(v.transfer_rows, [&](const TransferRecord& t) { return t.id == id; });
  if (it == v.transfer_rows.end()) return;
  // The row is moved out before erase destroys the element, because its task is still needed for
  // the abort. Rows are found by id, as their positions shift when others finish.
  TransferRecord row = std::move(*it);
  v.transfer_rows.erase(it);
  row.task.abort();
  v.status_message = translate_or("s3.canceled", "Transfer canceled");
}

void cancel_all_transfers(StorageView& v) {
  // The view's list is empty before the first abort, so no row is left to show while the tasks are
  // being stopped.
  std::vector<TransferRecord> rows = std::exchange(v.transfer_rows, {});
  for (TransferRecord& row : rows) row.task.abort();
  v.status_message = translate_or("s3.canceled_all", "All transfers canceled");
}

// Remembers an entry by its key, name, kind and id rather than by its index. A relisting while the
// question is open could put another entry at that index; the confirming actions look the held
// entry up again.
std::optional<HeldEntry> hold(const StorageView& v, std::size_t i) {
  if (i >= v.listing.size()) return std::nullopt;
  const RemoteEntry& e = v.listing[i];
  return HeldEntry{e.key, e.name, e.folder, e.id};
}

// The visitor for std::visit, with one overload for each action type. A new alternative in
// StorageAction does not compile until it has an overload here. It holds references and lives only
// for the one visit.
struct Dispatch {
  StorageView& v;
  const StorageSite& site;

  void operator()(sa::NewConnection) { new_connection(v); }
  void operator()(sa::SelectConnection a) { select_connection(v, a.index, site); }
  void operator()(sa::EditConnection a) {
    if (a.index < v.saved_connections.size()) replace_editor(v, connection_form_from_profile(v.saved_connections[a.index]));
  }
  void operator()(sa::AskRemoveConnection a) {
    // An index past the end clears the question instead of leaving an earlier one open.
    v.pending_removal_id = a.index < v.saved_connections.size() ? std::optional(v.saved_connections[a.index].id)
                                                                 : std::nullopt;
  }
  void operator()(sa::ConfirmRemoveConnection) {
    auto id = std::exchange(v.pending_removal_id, std::nullopt);
    if (!id) return;
    // The id is turned back into an index at this moment, since the list may have changed after
    // the question was asked. A connection that is gone is skipped.
    auto it = std::ranges::find_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == *id; });
    if (it != v.saved_connections.end()) remove_connection(v, static_cast<std::size_t>(it - v.saved_connections.begin()));
  }
  void operator()(sa::CancelRemoveConnection) { v.pending_removal_id.reset(); }
  void operator()(sa::Connect a) { spawn_s3_connect(v, a.index, site); }
  void operator()(sa::Disconnect) { reset_storage_view(v); }
  void operator()(sa::SaveConnection) { save_connection(v); }
  void operator()(sa::CloseEditor) {
    // Unsaved changes keep the form open and raise the prompt; DiscardChanges then closes it and
    // KeepEditing only takes the prompt away.
    if (v.editor_form && v.editor_form->dirty) {
      v.unsaved_prompt = true;
      return;
    }
    ++v.editor_generation;
    v.editor_form.reset();
  }
  void operator()(sa::DiscardChanges) {
    ++v.editor_generation;
    v.unsaved_prompt = false;
    v.editor_form.reset();
  }
  void operator()(sa::KeepEditing) { v.unsaved_prompt = false; }
  void operator()(sa::TestConnection) { test_connection(v, site); }
  void operator()(sa::ProviderChanged) { provider_changed(v); }
  void operator()(sa::DriveSignIn) {
    // A sign-in that is already waiting blocks a second one.
    if (!v.editor_form || v.editor_form->drive_waiting) return;
    v.editor_form->drive_waiting = true;
    v.editor_form->message.reset();
    spawn_drive_sign_in(v, site);
  }
  void operator()(sa::RefreshListing) { spawn_s3_listing(v, site); }
  void operator()(sa::GoUp) {
    // "a/b/c/" loses its end slash, the last slash is then at 3, and the path becomes "a/b". "a"
    // has no slash and leads to the root, and at the root the path stays empty and is simply
    // listed again.
    std::string rest = without_trailing_slashes(v.current_path);
    const auto slash = rest.rfind('/');
    v.current_path = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    spawn_s3_listing(v, site);
  }
  void operator()(sa::OpenFolder a) { browse_to(v, child_path(v.current_path, a.name), site); }
  void operator()(sa::GoToPath a) { browse_to(v, without_trailing_slashes(a.path), site); }
  void operator()(sa::UploadFile) { open_upload_picker(v, false, site); }
  void operator()(sa::UploadFolder) { open_upload_picker(v, true, site); }
  void operator()(sa::DownloadFile a) { download(v, a.index, site); }
  void operator()(sa::DownloadFolder a) { download(v, a.index, site); }
  void operator()(sa::ReplaceRemote) {
    // The conflict is taken out before the task starts, so the question is closed by then and an
    // empty conflict does nothing.
    if (auto r = std::exchange(v.remote_conflict, std::nullopt)) spawn_s3_upload(v, std::move(*r), site);
  }
  void operator()(sa::KeepBothRemote) { keep_both_remote(v, site); }
  void operator()(sa::CancelUploadConflict) { v.remote_conflict.reset(); }
  void operator()(sa::ReplaceLocal) {
    if (auto r = std::exchange(v.local_conflict, std::nullopt)) spawn_s3_download(v, std::move(*r), site);
  }
  void operator()(sa::KeepBothLocal) {
    auto r = std::exchange(v.local_conflict, std::nullopt);
    if (!r) return;
    // The free name is looked for now, not when the conflict was found, as the folder may have
    // changed in between. The task is also told to keep what exists.
    r->local_target = unique_local_path(r->local_target, r->entry.folder).string();
    r->keep_existing = true;
    spawn_s3_download(v, std::move(*r), site);
  }
  void operator()(sa::CancelDownloadConflict) { v.local_conflict.reset(); }
  void operator()(sa::CancelTransfer a) { cancel_transfer(v, a.id); }
  void operator()(sa::CancelAllTransfers) { cancel_all_transfers(v); }
  void operator()(sa::RunSpeedTest) {
    auto snap = active_connection_snapshot(v);
    if (!snap) return;
    // A setting of 0 becomes 1 in the snapshot, so the test asks for at least one stream; the
    // view's own setting stays as it is.
    snap->client.parallelism = v.parallelism == 0 ? 1 : v.parallelism;
    snap->client.local_addrs = bond_addresses(v);
    // The busy flag is raised and the old result dropped before the task starts, so the next frame
    // shows neither a stale figure nor an enabled browser.
    v.speedtest_busy = true;
    v.speed_result.reset();
    v.error_message.reset();
    v.status_message.reset();
    spawn_s3_speedtest(v, std::move(*snap), site);
  }
  void operator()(sa::Autotune) {
    auto snap = active_connection_snapshot(v);
    if (!snap) return;
    v.autotune_busy = true;
    v.error_message.reset();
    v.status_message.reset();
    spawn_s3_autotune(v, std::move(*snap), site);
  }
  void operator()(sa::CreateBucket) {
    if (!v.bucket_missing_id) return;
    // Looked up by id, because the connection may have been removed while the prompt was showing.
    auto it = std::ranges::find_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == *v.bucket_missing_id; });
    if (it == v.saved_connections.end()) return;
    v.create_bucket_busy = true;
    v.error_message.reset();
    spawn_create_bucket(v, *it, site);
  }
  void operator()(sa::AskDelete a) {
    auto held = hold(v, a.index);
    if (!held) return;
    v.delete_pending = std::move(held);
    // Delete and rename exclude each other: starting one drops the other. A stale index returns
    // earlier and leaves both as they were.
    v.rename_pending.reset();
  }
  void operator()(sa::ConfirmDelete) {
    auto held = std::exchange(v.delete_pending, std::nullopt);
    // Deletes only when the held entry is still in the listing; otherwise the question closes and
    // nothing starts.
    if (held && held_in_listing(v, *held)) spawn_s3_delete(v, std::move(*held), site);
  }
  void operator()(sa::CancelDelete) { v.delete_pending.reset(); }
  void operator()(sa::BeginRename a) {
    auto held = hold(v, a.index);
    if (!held) return;
    v.rename_text = held->name;
    v.rename_pending = std::move(held);
    v.delete_pending.reset();
  }
  void operator()(sa::ConfirmRename) {
    // Validated before rename_pending is emptied, so a bad name leaves the row open with its text
    // for correction.
    if (auto problem = validate_object_name(v.rename_text)) {
      v.error_message = std::move(*problem);
      return;
    }
    auto held = std::exchange(v.rename_pending, std::nullopt);
    if (held && held_in_listing(v, *held)) spawn_s3_rename(v, std::move(*held), v.rename_text, site);
  }
  void operator()(sa::CancelRename) { v.rename_pending.reset(); }
  void operator()(sa::BeginNewFolder) {
    v.new_folder_pending = true;
    v.new_folder_text.clear();
  }
  void operator()(sa::ConfirmNewFolder) {
    if (auto problem = validate_object_name(v.new_folder_text)) {
      v.error_message = std::move(*problem);
      return;
    }
    // Closed only after the name passed, for the same reason as in a rename; the text stays in the
    // view for the call below.
    v.new_folder_pending = false;
    spawn_s3_create_folder(v, v.new_folder_text, site);
  }
  void operator()(sa::CancelNewFolder) { v.new_folder_pending = false; }
  void operator()(sa::DismissError) { v.error_message.reset(); }
  void operator()(sa::NoAction) {}
};

}  // namespace

void run_storage_action(StorageView& view, StorageAction action, const StorageSite& site) {
  std::visit(Dispatch{view, site}, std::move(action));
}

void take_upload_pick(StorageView& view, const StorageSite& site) {
  // Three layers to unwrap: no answer yet, an answer that is an error, and a list of paths, which
  // is empty after a cancel.
  auto picked = view.upload_picker.take();
  if (!picked) return;
  if (!*picked) {
    view.error_message = picked->error().message;
    return;
  }
  if ((*picked)->empty()) return;
  spawn_destination_check(view, std::move((*picked)->front()), view.upload_pick_folder, site);
}

}  // namespace quarn::gui
