#include "webd/shell/granted_seed.hpp"

#include <system_error>

#include "core/text.hpp"

namespace quarn::webd {

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<std::filesystem::path> granted_seed(const std::vector<std::string>& candidates,
                                                const std::optional<std::string>& home) {
  std::optional<std::filesystem::path> home_dir;
  if (home && !home->empty()) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(*home, ec);
    if (!ec) home_dir = std::move(canonical);
  }
  std::vector<std::filesystem::path> out;
  for (const std::string& candidate : candidates) {
    const std::string_view trimmed = trim_white_space(candidate);
    if (trimmed.empty()) continue;
    std::error_code ec;
    const auto dir = std::filesystem::canonical(std::filesystem::path(trimmed), ec);
    if (ec || !dir.has_relative_path()) continue;
    // Home itself, or a folder that holds it, would grant every file of the user.
    if (home_dir && path_within(*home_dir, dir)) continue;
    out.push_back(dir);
  }
  return out;
}

}  // namespace quarn::webd
