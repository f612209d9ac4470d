#pragma once
// Where the client programs keep their state: one configuration root per operating-system user and,
// below it, one folder per signed-in account, selected by the process-wide active account.
// Nothing is cached: every call looks at the environment and the active account again and creates
// missing folders, so a change takes effect at the next call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// $QUARN_CONFIG_ROOT when set and not empty (used as is), otherwise quarn/quarn/config in the
// user's roaming application-data folder; created with missing parents.
Result<std::filesystem::path> resolve_app_dirs();

// A copy of the active account id, or none while signed out.
std::optional<std::string> active_account();

// Trims white space; an empty id means signed out. A change of account (not a repeat of the same
// one) clears the cached profile key.
void set_active_account(std::optional<std::string_view> account_id);

// The active account's folder <root>/users/<account_dir_name>, or the root while signed out.
Result<std::filesystem::path> user_config_dir();

// The id itself when it is a safe file name (1-64 bytes of [A-Za-z0-9._-], not starting with a
// dot), otherwise 32 lowercase hex characters of its SHA-256.
std::string account_dir_name(std::string_view account_id);

// The active account's diagnostics folder (created), or none while diagnostics must not be
// written: signed out, profile key not installed, or the folder unavailable.
std::optional<std::filesystem::path> diagnostics_dir();

// Where the diagnostics folder is, without creating it and without asking for the profile key.
std::optional<std::filesystem::path> diagnostics_path();

// Moves a file of the older single-user layout into place unless the destination exists already.
// Failures are reported only as notice lines (core/notices.hpp).
void adopt_legacy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The default folder for received files: USERPROFILE, else HOME, followed by "Downloads", created
// when missing (a failure is left to the first write). The empty text when neither variable is set
// (or both are empty): callers read that as "no default folder", never as the current directory.
std::string default_download_dir();

}  // namespace quarn
