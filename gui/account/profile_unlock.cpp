/*
 * Drives the profile key fetch from the frame, with one shared cell carrying its phase.
 * start_profile_unlock moves the cell from Idle to Running and spawns the job, which overwrites it
 * with the outcome for a later frame to read. reload_account_if_changed puts the cell back to Idle
 * for a different account, which lets the next start_profile_unlock call fetch again.
 */
#include "gui/account/profile_unlock.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/json.hpp"
#include "core/local_file.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "core/version.hpp"
#include "gui/app/app_state.hpp"
#include "gui/i18n/i18n.hpp"
#include "s3/profile_store.hpp"
#include "tag/profile_key_fetch.hpp"

namespace quarn::gui {
namespace {

// Each failure, from a missing folder to a `signal` that is not a string, gives none, so the
// caller can fall back: {"signal": 5} counts as unset.
std::optional<std::string> settings_signal() {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  auto text = read_whole_file(*dir / "gui_settings.json");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->as_object()) return std::nullopt;
  const json::Value* signal = doc->as_object()->find("signal");
  if (!signal || !signal->as_string()) return std::nullopt;
  return std::string(*signal->as_string());
}

}  // namespace

std::string unlock_signal_url() {
  if (auto marked = read_seal_marker_signal()) return *marked;
  if (auto set = settings_signal()) return *set;
  return DEFAULT_SIGNAL_URL;
}

boost::asio::awaitable<void> profile_unlock_job(std::string signal_url, Shared<ProfileKeyFetch> fetch,
                                                RepaintHandle repaint, tag::TokenSource token) {
  // Stays at its default when no account is active. It is stored all the same, since a cell left
  // at Running would keep start_profile_unlock from starting another job.
  ProfileKeyFetch outcome;
  if (active_account()) {
    tag::ProfileKeyFetch how;
    how.token = std::move(token);
    how.storage_profile_ids = s3::s3_profile_ids;
    how.lines.program = "quarn_gui";
    auto op = tag::fetch_profile_key(std::move(signal_url), std::move(how));
    Result<tag::ProfileKeyOutcome> r = co_await std::move(op);
    if (!r) {
      outcome = {ProfileKeyFetch::Phase::Failed, r.error().message};
    } else if (*r == tag::ProfileKeyOutcome::NotOffered) {
      outcome.phase = ProfileKeyFetch::Phase::NoKey;
    } else if (*r == tag::ProfileKeyOutcome::NotSignedIn) {
      outcome = {ProfileKeyFetch::Phase::Failed, std::string(NOT_SIGNED_IN_TEXT)};
    } else {
      outcome.phase = ProfileKeyFetch::Phase::Done;
    }
  }
  fetch.set(std::move(outcome));
  repaint.request();
}

void start_profile_unlock(GuiApp& app) {
  if (!app.account_id || app.profile_unlocked) return;
  const ProfileKeyFetch::Phase phase = app.profile_key_fetch.with([](const ProfileKeyFetch& f) { return f.phase; });
  using Phase = ProfileKeyFetch::Phase;
  if (phase == Phase::Idle) {
    // The phase read above may be out of date by now. Testing and setting in one step under the
    // lock means that of two callers that both saw Idle, one starts the job.
    const bool start = app.profile_key_fetch.with([](ProfileKeyFetch& f) {
      if (f.phase == Phase::Running) return false;
      f = ProfileKeyFetch{.phase = Phase::Running};
      return true;
    });
    if (!start || !app.runtime) return;
    boost::asio::co_spawn(app.runtime->executor(), profile_unlock_job(unlock_signal_url(), app.profile_key_fetch, app.repaint),
                          boost::asio::detached);
    return;
  }
  // The flag is tested before profile_sealed(), so once the notice has been queued, later frames
  // skip the seal check.
  if ((phase == Phase::NoKey || phase == Phase::Failed) && !app.locked_notice_shown && profile_sealed()) {
    app.locked_notice_shown = true;
    app.notices.push_back(translate("account.profile_locked"));
  }
}

void reload_account_if_changed(GuiApp& app) {
  std::optional<std::string> active = active_account();
  if (active != app.account_id) {
    reset_account_state(app, std::move(active));
    app.profile_key_fetch.set(ProfileKeyFetch{});
    app.locked_notice_shown = false;
    return;
  }
  // Same account, other key state: the fetch cell keeps its phase, and the notice is allowed again
  // only if the profile is now unlocked.
  if (!account_changed(app)) return;
  reset_account_state(app, std::move(active));
  if (app.profile_unlocked) app.locked_notice_shown = false;
}

}  // namespace quarn::gui
