#include "gui/pages/storage/storage_paths.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"

namespace quarn::gui {

std::string child_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

void push_detail_row(std::vector<std::pair<std::string, std::string>>& rows, std::string label,
                     std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty()) return;
  rows.emplace_back(std::move(label), std::string(trimmed));
}

std::optional<std::string> dot_segment_error(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..")
      return translate_or("s3.err_path_dots", "Use a folder name without \xE2\x80\x9C.\xE2\x80\x9D or \xE2\x80\x9C..\xE2\x80\x9D.");
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quarn::gui
