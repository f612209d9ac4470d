#pragma once
// Names for "keep both": numbered names, a free local path or remote name, and the check of a typed
// object name.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::gui {

// "photos (2)" for a folder; "report (2).pdf", "archive.tar (3).gz", ".profile (2)" for files.
std::string numbered_name(std::string_view name, bool is_dir, unsigned n);

// The first of "name (1)" ... "name (9999)" beside `target` that nothing holds, else "name (copy)".
// It only proposes: whoever writes there still creates the file without replacing one.
std::filesystem::path unique_local_path(const std::filesystem::path& target, bool is_dir);

// The first numbered name no entry holds byte for byte, else "name (copy)".
std::string unique_name_among(std::string_view name, bool is_dir, std::span<const std::string> entry_names);

// The error text for a name a folder or object may not take; none when it may.
std::optional<std::string> validate_object_name(std::string_view name);

}  // namespace quarn::gui
