// Saving the editor's form and removing a saved connection: on the UI thread, through s3/'s
// profile list (s3_profiles.json of the account) and its secret stores (sealed while the profile
// key is cached, else the OS credential store under quarn.s3).
#include <algorithm>
#include <utility>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "s3/profile_store.hpp"

namespace quarn::gui {

namespace {

// The form's connection written: an edit replaces its record (the secret only when one was typed),
// a new one is appended with its secret, an empty one included.
Result<void> write_connection(const s3::Profile& profile, const ConnectionForm& f) {
  const bool store = f.secret_entered && !f.secret.empty();
  if (f.original_id) return s3::replace_s3_profile(profile, store ? std::string_view(f.secret) : std::string_view());
  auto added = s3::add_s3_profile(profile, f.secret);
  if (added) return {};
  // No file names the fresh id, so a secret stored before the write failed would stay unreachable.
  (void)s3::forget_s3_secret_key(profile.id);
  return std::unexpected(std::move(added.error()));
}

}  // namespace

void save_connection(StorageView& v) {
  if (!v.editor_form) return;
  ConnectionForm& f = *v.editor_form;
  if (auto problem = validate_s3_form(f)) {
    f.message = std::move(*problem);
    return;
  }
  const s3::Profile profile = profile_from_form(f);
  if (auto written = write_connection(profile, f); !written) {
    f.message = written.error().message;
    return;
  }
  ++v.editor_generation;
  v.editor_form.reset();
  v.unsaved_prompt = false;
  v.status_message = translate_or("s3.integration_saved", "Integration saved.");
  auto reread = s3::load_s3_profiles();
  if (!reread) {
    v.error_message = reread.error().message;
    return;
  }
  v.selected_id = profile.id;
  v.saved_connections = std::move(*reread);
  if (v.connected_id && *v.connected_id == profile.id) reset_storage_view(v);
}

void remove_connection(StorageView& v, std::size_t index) {
  if (index >= v.saved_connections.size()) return;
  const s3::Profile removed = v.saved_connections[index];
  if (v.connected_id && *v.connected_id == removed.id) reset_storage_view(v);
  if (auto gone = s3::remove_s3_profile_entry(removed.id); !gone) {
    v.error_message = gone.error().message;
    return;
  }
  // Whatever the stores answer, the connection is gone; a secret left behind names no connection.
  (void)s3::forget_s3_secret_key(removed.id);
  std::erase_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == removed.id; });
  if (v.selected_id && *v.selected_id == removed.id) {
    if (v.saved_connections.empty())
      v.selected_id.reset();
    else
      v.selected_id = v.saved_connections.front().id;
  }
  v.status_message = translate_args("s3.removed", "Removed \u201C{name}\u201D.", {{"name", removed.name}});
}

}  // namespace quarn::gui
