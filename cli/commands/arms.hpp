#pragma once
// Registration of the account and local-state commands (login, logout, whoami, profile-reset,
// config, diagnostics) with the dispatcher.

namespace quarn::cli {

void install_account_command_arms();

}  // namespace quarn::cli
