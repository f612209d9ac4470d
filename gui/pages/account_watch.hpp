#pragma once
// The account watcher: keeps the sign-in record in step with the stored sign-in for the window's
// life.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gui/app/repaint.hpp"
#include "gui/state/app_records.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

// Runs on the application's runtime until it stops; asks for a frame after each change it writes.
boost::asio::awaitable<void> watch_account(RepaintHandle repaint, Shared<SignInState> sign_in,
                                           Shared<ProfileKeyFetch> profile_key_fetch);

// From now on a sign-in whose grant the provider refused is checked at once on `executor`, not at
// the next period, so every page shows the account signed out in the same frame. The listener
// stays until the application clears it, before its runtime goes.
void watch_refused_sign_ins(boost::asio::any_io_executor executor, RepaintHandle repaint, Shared<SignInState> sign_in,
                            Shared<ProfileKeyFetch> profile_key_fetch);

}  // namespace quarn::gui
