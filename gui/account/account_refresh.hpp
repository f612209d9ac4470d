#pragma once
// The account refresh: keeps the sign-in cell in step with the stored sign-in, which another
// program of the system may change, lets a failed profile unlock be tried again, and wakes the
// window when another program changed its settings file.

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/auth/sign_in_records.hpp"
#include "core/error.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/app_records.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

inline constexpr std::chrono::milliseconds ACCOUNT_REFRESH_PERIOD{15'000};

// Reads the stored sign-in (blocking; run on the blocking pool). Empty: the credential store's.
using StoredLoginReader = std::function<Result<std::optional<auth::Stored>>()>;

// One check. Skipped while a sign-in runs; the stored record is read on the blocking pool without
// holding the cell, and its result is dropped when a sign-in started or the account changed
// (a sign-out) meanwhile. A new subject replaces the account; the same subject changes nothing; no
// record clears it; a change opens that account (or none) in this process, for the frame to
// reload. With a record, a Failed unlock goes back to Idle, and NoKey too while the profile is
// sealed, so the frame tries the unlock again. Asks for a frame after each change.
boost::asio::awaitable<void> account_refresh_tick(Shared<SignInState> sign_in, Shared<ProfileKeyFetch> profile_key_fetch,
                                                  RepaintHandle repaint, StoredLoginReader read = {});

// A check now and every `period` after, until the runtime stops. Each also asks for a frame when
// the active account's settings file changed since the check before, so that the frame takes in
// what another program wrote there.
boost::asio::awaitable<void> account_refresh_task(Shared<SignInState> sign_in, Shared<ProfileKeyFetch> profile_key_fetch,
                                                  RepaintHandle repaint,
                                                  std::chrono::milliseconds period = ACCOUNT_REFRESH_PERIOD);

}  // namespace quarn::gui
