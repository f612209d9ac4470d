/*
 * Shows that a program runs by holding an exclusive flock on a marker file. The path is chosen
 * first, then the file is opened and locked, and the returned object owns the descriptor. The file
 * stays on disk afterwards, so the lock is the signal, not the file's existence.
 */
#include "platform/running_marker.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace quarn::platform {

RunningMarker& RunningMarker::operator=(RunningMarker&& o) noexcept {
  if (this != &o) {
    // Closing the old descriptor before it is overwritten releases its lock; otherwise it would
    // stay held with no owner.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    held_ = o.held_;
    o.fd_ = -1;
    o.held_ = false;
  }
  return *this;
}

RunningMarker::~RunningMarker() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::optional<std::filesystem::path> running_marker_path(std::string_view file_name,
                                                         const std::optional<std::filesystem::path>& fallback_dir) {
  std::optional<std::filesystem::path> dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v && std::filesystem::path(v).is_absolute())
    dir = std::filesystem::path(v);
  else if (fallback_dir && !fallback_dir->empty())
    dir = *fallback_dir;
  if (!dir) return std::nullopt;
  return *dir / file_name;
}

RunningMarker hold_running_marker(std::string_view file_name, const std::optional<std::filesystem::path>& fallback_dir) {
  RunningMarker marker;
  const auto path = running_marker_path(file_name, fallback_dir);
  if (!path) return marker;
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and so holding the lock
  // after this process ends.
  marker.fd_ = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (marker.fd_ < 0) return marker;
  marker.held_ = ::flock(marker.fd_, LOCK_EX | LOCK_NB) == 0;
  return marker;
}

}  // namespace quarn::platform
