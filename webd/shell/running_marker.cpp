#include "webd/shell/running_marker.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "core/env.hpp"
#include "core/userdirs.hpp"

namespace quarn::webd {

std::optional<std::filesystem::path> running_marker_dir() {
  if (auto runtime = env_text("XDG_RUNTIME_DIR")) return std::filesystem::path(*runtime);
  auto config = resolve_app_dirs();
  if (!config) return std::nullopt;
  return *config;
}

void create_running_marker() {
  const auto dir = running_marker_dir();
  if (!dir) return;
  const auto path = *dir / RUNNING_MARKER_NAME;
  // O_NOFOLLOW: a link planted in a shared folder is not followed to create a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Held (and the descriptor kept) until the process ends, whatever the result.
  (void)::flock(fd, LOCK_SH | LOCK_NB);
}

}  // namespace quarn::webd
