#pragma once
// Starting a locked profile over: the account's sealed local files on this machine are deleted
// (never anything on the server, never the stored sign-in, never the device salt), so the next
// key the hub hands out seals an empty profile. Blocking.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace quarn {

inline constexpr std::string_view PROFILE_NOT_LOCKED_TEXT = "the profile is not locked — nothing to reset";

// An account is active, its key is not cached and its profile is sealed.
bool profile_is_locked();

// Removes one file (or a folder with everything in it, without following links). Gives whether
// something was removed; an absent entry is no error.
using ProfileRemover = std::function<bool(const std::filesystem::path& path, bool folder, std::error_code& ec)>;
ProfileRemover default_profile_remover();

// Checks the lock again and removes the account's files (the seal marker after every sealed file,
// so a reset that stops early leaves the profile locked and can be repeated), its two folders and
// the leftovers of interrupted writes ("*.qrtmp", "*.tmp", never listed). Gives the names of what
// existed and was removed, in removal order. Fails with PROFILE_NOT_LOCKED_TEXT (kind Conflict),
// the folder lookup's error, or "remove <path>: <reason>" (kind Io), what was removed staying
// removed.
Result<std::vector<std::string>> reset_locked_profile(const ProfileRemover& remove = default_profile_remover());

}  // namespace quarn
