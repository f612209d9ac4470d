#pragma once
// `quarn profile-reset`: starts a locked profile over by deleting the account's local files on this
// machine (never anything on the server, never the stored sign-in).

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace quarn::cli {

// An account is active, its key is not cached and its profile is sealed.
bool profile_is_locked();

// Removes one file (or a folder with everything in it, without following links). Gives whether
// something was removed; an absent entry is no error.
using ProfileRemover = std::function<bool(const std::filesystem::path& path, bool folder, std::error_code& ec)>;
ProfileRemover default_profile_remover();

// Checks the lock again and removes the account's files, folders and leftovers; gives the names
// of what existed and was removed, in removal order.
Result<std::vector<std::string>> reset_locked_profile(const ProfileRemover& remove);

Result<void> run_profile_reset(bool confirm, const ProfileRemover& remove = default_profile_remover());

}  // namespace quarn::cli
