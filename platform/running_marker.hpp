#pragma once
// Marks a program (the desktop program, the daemon) as running for as long as the process lives. Nothing refuses a second
// instance: the marker only tells other programs that one runs, so its result is never examined.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarn::platform {

// An advisory lock on the program's marker file, held until the object goes (the process's end).
class RunningMarker {
 public:
  RunningMarker() = default;
  RunningMarker(RunningMarker&& o) noexcept : fd_(o.fd_), held_(o.held_) {
    o.fd_ = -1;
    o.held_ = false;
  }
  RunningMarker& operator=(RunningMarker&& o) noexcept;
  RunningMarker(const RunningMarker&) = delete;
  RunningMarker& operator=(const RunningMarker&) = delete;
  ~RunningMarker();

  // Whether this process holds the lock (false when another process holds it or no folder was
  // usable): for tests and diagnostics only.
  bool held() const { return held_; }

 private:
  friend RunningMarker hold_running_marker(std::string_view, const std::optional<std::filesystem::path>&);
  int fd_ = -1;
  bool held_ = false;
};

inline constexpr std::string_view GUI_MARKER_NAME = "quarn-gui-running.lock";

// The lock file `file_name` in $XDG_RUNTIME_DIR when that is an absolute path, else in
// `fallback_dir` (the configuration folder); none when neither is given. Without a name, the GUI's.
std::optional<std::filesystem::path> running_marker_path(std::string_view file_name,
                                                         const std::optional<std::filesystem::path>& fallback_dir);
inline std::optional<std::filesystem::path> running_marker_path(const std::optional<std::filesystem::path>& fallback_dir) {
  return running_marker_path(GUI_MARKER_NAME, fallback_dir);
}

// Opens (creating, 0600) and locks the marker without waiting. Every failure is swallowed.
RunningMarker hold_running_marker(std::string_view file_name, const std::optional<std::filesystem::path>& fallback_dir);
inline RunningMarker hold_running_marker(const std::optional<std::filesystem::path>& fallback_dir) {
  return hold_running_marker(GUI_MARKER_NAME, fallback_dir);
}

}  // namespace quarn::platform
