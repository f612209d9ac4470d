#pragma once
// Two small helpers of the storage page: an item's path inside a folder, and the rows of a
// connection's summary card.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::gui {

// `name` alone when `dir` is empty, else `dir` without its trailing "/", one "/" and `name`.
std::string child_path(std::string_view dir, std::string_view name);

// Appends (label, value trimmed of Unicode white space) unless nothing is left of the value.
void push_detail_row(std::vector<std::pair<std::string, std::string>>& rows, std::string label,
                     std::string_view value);

// A folder path whose "/"-separated segments hold a "." or "..": the text to show; none when it is
// a plain path.
std::optional<std::string> dot_segment_error(std::string_view path);

}  // namespace quarn::gui
