#pragma once
// The folder where files uploaded from the browser wait until they are sent. It lives in a
// per-user place, is readable by its owner alone, and is never used when it is a link or another
// user's.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quarn::webd {

// $XDG_RUNTIME_DIR/quarn-webd-drop, else $TMPDIR (or /tmp)/quarn-webd-drop-<uid>.
std::filesystem::path upload_staging_dir();

// Refuses a path that is a link, not a folder, or not owned by this user; NotFound when missing.
Result<void> check_staging_dir(const std::filesystem::path& dir);

// The folder made ready for an upload: created 0700 when missing, then checked.
Result<std::filesystem::path> open_staging_dir();

// Removes the folder and everything in it without following links. Missing: nothing to do.
Result<void> clear_staging_dir(const std::filesystem::path& dir);

// Start-up's clearing: the "could not clear" line when it fails, none otherwise.
std::optional<std::string> clear_staging_at_start(const std::filesystem::path& dir);

}  // namespace quarn::webd
