#pragma once
// The current user's per-user application-data folders. On Linux these are the XDG base
// directories: roaming data is the configuration home, local data the data home.

#include <filesystem>
#include <optional>

namespace quarn::platform {

// $XDG_CONFIG_HOME when it is an absolute path, otherwise $HOME/.config; none when neither is usable.
std::optional<std::filesystem::path> roaming_app_data_dir();

// $XDG_DATA_HOME when it is an absolute path, otherwise $HOME/.local/share; none when neither is usable.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace quarn::platform
