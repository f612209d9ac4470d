#pragma once
// The mark that a daemon runs: a lock on `quarnd.lock` held for the life of the process. Nothing
// checks it; a second copy is recognised by the port it cannot bind.

#include <filesystem>
#include <optional>

namespace quarn::webd {

inline constexpr const char* RUNNING_MARKER_NAME = "quarnd.lock";

// $XDG_RUNTIME_DIR when set, else the configuration folder; none when neither is known.
std::optional<std::filesystem::path> running_marker_dir();

// Opens the marker file and takes a shared lock on it without waiting; the descriptor stays open
// until the process ends. Failures are ignored.
void create_running_marker();

}  // namespace quarn::webd
