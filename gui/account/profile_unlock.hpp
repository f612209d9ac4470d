#pragma once
// The profile unlock: while signed in and locked, the frame starts one fetch of the account's
// profile key (tag/'s, shared with the other front ends) and shows the locked notice once per
// locked episode; the fetch reports only through its cell and the process's key cache.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "gui/app/gui_app.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/app_records.hpp"
#include "gui/state/shared.hpp"
#include "tag/client.hpp"

namespace quarn::gui {

inline constexpr std::string_view NOT_SIGNED_IN_TEXT = "not signed in (or the token could not be refreshed)";

// The hub the fetch asks: the seal marker's, else the account's gui_settings.json `signal` read
// as plain JSON (a sealed or unreadable file falls through), else the built-in hub.
std::string unlock_signal_url();

// Fetches the key and unlocks (or first seals) the profile, then writes the outcome: Idle when
// nobody is signed in, Done, NoKey for a hub without the key service, Failed with the text
// otherwise (a hub the token may not go to is refused before anything is sent). `token`: the
// sign-in's access token when empty.
boost::asio::awaitable<void> profile_unlock_job(std::string signal_url, Shared<ProfileKeyFetch> fetch,
                                                RepaintHandle repaint, tag::TokenSource token = {});

// The frame's step: signed in and locked, an Idle fetch becomes Running and the job starts on the
// runtime; NoKey or Failed with a sealed profile queue "account.profile_locked" once.
void start_profile_unlock(GuiApp& app);

// The per-account reload when this process's active account (which the sign-in flows and the
// account refresh open) or its key state changed: the state rebuilt, a new account's fetch back to
// Idle and the notice allowed again (also once the key has arrived).
void reload_account_if_changed(GuiApp& app);

}  // namespace quarn::gui
