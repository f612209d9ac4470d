#pragma once
// The account's browser jobs: the sign-in and the two-factor set-up at the identity provider, which
// also signs in afresh. Each runs on the runtime and reaches the window only through the sign-in
// record, dropping its result (and taking back its own sign-in) when the user signed out meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/app/repaint.hpp"
#include "gui/state/app_records.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

class GuiApp;

enum class AccountJob { SignIn, TwoFactor };

// The identity provider's account action that runs its two-factor set-up.
inline constexpr std::string_view TOTP_ACTION = "CONFIGURE_TOTP";

// The starter's half, under the record's lock: nothing while a job runs; else the job is marked
// running, the last status and error are cleared and the job is given a generation of its own.
std::optional<std::uint64_t> claim_account_job(const Shared<SignInState>& cell);

// The job itself, a sign-in for `hub` (the window's signalling URL), at the provider that hub's
// sign-in goes to (auth::oidc_config_for_hub). The provider's prompts (the address to open when no browser does) go to the
// record's status while it runs; at its end the mark is cleared and, unless the generation moved,
// the account or the error is written (the set-up also its outcome's text). A job whose generation
// moved undoes the sign-in it stored, leaving one another program made meanwhile.
boost::asio::awaitable<void> account_job(AccountJob kind, std::string hub, Shared<SignInState> cell,
                                         std::uint64_t generation, RepaintHandle repaint);

// Claims and starts `kind` on the application's runtime; nothing while one runs.
void start_account_job(GuiApp& app, AccountJob kind);

// The text the set-up's outcome shows, from the provider's action status.
std::string two_factor_outcome(const std::optional<std::string>& action_status);

}  // namespace quarn::gui
