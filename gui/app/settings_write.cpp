#include "gui/app/settings_write.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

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

bool key_is_set(const AppSettings& s, std::string_view key) {
  AppSettings only;
  const std::string_view one[] = {key};
  copy_settings_keys(only, s, one);
  return only != AppSettings{};
}

// Takes into the window the keys another program changed in the file, leaving the rest of the
// window's state (a folder left empty, the first-run choice) as it is. A key removed from the file
// falls back to its default.
void take_others_keys(GuiApp& app, const AppSettings& window, const AppSettings& stored,
                      std::span<const std::string_view> keys) {
  if (keys.empty()) return;
  AppSettings merged = window;
  const AppSettings defaults = default_settings_record(default_download_dir());
  for (const std::string_view key : keys) {
    const std::string_view one[] = {key};
    copy_settings_keys(merged, key_is_set(stored, key) ? stored : defaults, one);
  }
  apply_settings(app, std::move(merged));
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
  const AppSettings record = build_settings_record(app);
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
  std::optional<AppSettings> stored;
  if (!changed.empty()) {
    auto written = update_user_settings([&](AppSettings& file) -> Result<void> {
      copy_settings_keys(file, record, changed);
      return {};
    });
    if (!written) return;
    stored = std::move(*written);
  } else {
    // Only another program changed the file: read it, write nothing.
    auto read = read_user_settings();
    if (!read || !*read) return;
    stored = std::move(**read);
  }
  std::vector<std::string_view> others;
  for (const std::string_view key : changed_settings_keys(app.settings_seen, *stored))
    if (std::find(changed.begin(), changed.end(), key) == changed.end()) others.push_back(key);
  app.settings_seen = *stored;
  take_others_keys(app, record, *stored, others);
  app.settings_written = build_settings_text(app);
  // A read keeps the stamp taken before it. After a write of ours no stamp is safe to keep: one
  // taken now, outside the file's lock, may already be another program's next write, which would
  // then never be read. A stamp no file has makes the next save read the file once more.
  if (!changed.empty()) app.settings_stamp = FileStamp{};
}

}  // namespace quarn::gui
