#include "gui/app/settings_write.hpp"

#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/shared_json_file.hpp"
#include "core/userdirs.hpp"
#include "gui/app/notices.hpp"
#include "gui/settings/settings_bridge.hpp"

namespace quarn::gui {
namespace {

// The profile in force now is the one the state was loaded for: the same account, and its key
// cached then exactly when it is cached now, with the same generation.
bool state_matches_profile(const GuiApp& app) {
  if (active_account() != app.account_id) return false;
  const std::optional<ProfileKey> key = cached_profile_key();
  if (key) return app.profile_unlocked && key->generation == app.profile_key_gen;
  return !app.profile_unlocked;
}

std::optional<std::filesystem::path> settings_file() {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  return *dir / SETTINGS_FILE_NAME;
}

// The window's state as the file now stands: its defaults, then the file's keys.
void take_stored_settings(GuiApp& app, AppSettings stored) {
  reset_settings_state(app, default_download_dir());
  apply_settings(app, std::move(stored));
  app.settings_written = build_settings_text(app);
}

}  // namespace

void write_settings(GuiApp& app, Frame&) {
  save_gui_settings(app);
  if (auto lines = take_damaged_file_notices(); !lines.empty()) push_notices(app, std::move(lines));
}

void remember_settings_file(GuiApp& app) {
  if (auto path = settings_file()) app.settings_stamp = file_stamp(*path);
}

void save_gui_settings(GuiApp& app) {
  // Empty only in a record whose settings were never loaded: it has nothing of a file to keep.
  if (app.settings_written.empty() || !state_matches_profile(app)) return;
  const auto path = settings_file();
  if (!path) return;
  AppSettings record = build_settings_record(app);
  std::string text = encode_app_settings(record);
  const std::optional<FileStamp> stamp = file_stamp(*path);
  if (text == app.settings_written && stamp == app.settings_stamp) return;
  // Only the keys changed here since the last read or write go into the file; every other key
  // keeps what the file holds, whichever program wrote it.
  auto before = parse_app_settings(app.settings_written);
  const std::vector<std::string_view> changed = before ? changed_settings_keys(*before, record) : std::vector<std::string_view>{};
  // Kept before the write: a write that fails is tried again only after the next change.
  app.settings_written = std::move(text);
  app.settings_stamp = stamp;
  auto stored = update_user_settings([&](AppSettings& file) -> Result<void> {
    copy_settings_keys(file, record, changed);
    return {};
  });
  if (!stored) return;
  take_stored_settings(app, std::move(*stored));
  app.settings_stamp = file_stamp(*path);
}

}  // namespace quarn::gui
