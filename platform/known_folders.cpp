/*
 * Finds the per-user configuration and data folders from the environment, trying the XDG variable
 * first and HOME second. Each call reads the variables afresh, and no folder is created or looked
 * up on disk.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

namespace quarn::platform {
namespace {

// Relative values are ignored, as the XDG base-directory rules require.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the next choice is tried.
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* home_relative) {
  if (auto p = absolute_env(variable)) return p;
  if (auto home = absolute_env("HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace quarn::platform
