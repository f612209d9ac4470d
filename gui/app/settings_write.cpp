#include "gui/app/settings_write.hpp"

#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/userdirs.hpp"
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

}  // namespace

void write_settings(GuiApp& app, Frame&) { save_gui_settings(app); }

void save_gui_settings(GuiApp& app) {
  // Empty only in a record whose settings were never loaded: it has nothing of a file to keep.
  if (app.settings_written.empty() || !state_matches_profile(app)) return;
  AppSettings record = build_settings_record(app);
  std::string text = encode_app_settings(record);
  if (text == app.settings_written) return;
  // Kept before the write: a write that fails is tried again only after the next change.
  app.settings_written = std::move(text);
  (void)save_settings_checked(record);
}

}  // namespace quarn::gui
