#include "webd/shell/running_marker.hpp"

#include <filesystem>
#include <optional>

#include "core/userdirs.hpp"
#include "platform/running_marker.hpp"

namespace quarn::webd {

void create_running_marker() {
  std::optional<std::filesystem::path> config;
  if (auto dir = resolve_app_dirs()) config = *dir;
  // Held by a static: released only when the process ends.
  static const platform::RunningMarker marker = platform::hold_running_marker(RUNNING_MARKER_NAME, config);
}

}  // namespace quarn::webd
