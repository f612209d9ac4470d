#pragma once
// The mark that a daemon runs: the platform's running marker on `quarnd.lock`, held for the life of
// the process. Nothing checks it; a second copy is recognised by the port it cannot bind.

namespace quarn::webd {

inline constexpr const char* RUNNING_MARKER_NAME = "quarnd.lock";

// Takes the marker in $XDG_RUNTIME_DIR, else in the configuration folder, and keeps it until the
// process ends. Failures are ignored.
void create_running_marker();

}  // namespace quarn::webd
