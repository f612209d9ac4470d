#pragma once
// The folders the API may write into from the start: the default download folder and the saved
// destination folders, but never the home folder itself, an ancestor of it, or a root.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::webd {

// The candidates (in order) that pass: trimmed and not empty, canonical, not a root, and, when
// `home` is given and can be made canonical, neither home nor an ancestor of it. Canonical paths.
std::vector<std::filesystem::path> granted_seed(const std::vector<std::string>& candidates,
                                                const std::optional<std::string>& home);

// Whether `inner` equals `outer` or lies below it, compared by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quarn::webd
