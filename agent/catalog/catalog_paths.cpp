#include "agent/catalog/catalog_paths.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

namespace quarn {

std::optional<PathClash> file_path_clash(std::span<const std::string_view> paths) {
  // With every "/" made the lowest byte (no component holds a NUL), a path sorts right after its
  // equals and right before the paths below it, so every clash shows in a pair of neighbours.
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const std::string_view p : paths) {
    std::string key(p);
    std::replace(key.begin(), key.end(), '/', '\0');
    keys.push_back(std::move(key));
  }
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = keys[a].compare(keys[b]);
    return c != 0 ? c < 0 : a < b;
  });
  std::optional<PathClash> found;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::string& above = keys[order[k - 1]];
    const std::string& next = keys[order[k]];
    const bool below = next.size() > above.size() && next[above.size()] == '\0' &&
                       next.compare(0, above.size(), above) == 0;
    if (!below) continue;
    const PathClash c{std::max(order[k - 1], order[k]), std::min(order[k - 1], order[k])};
    if (!found || c.later < found->later) found = c;
  }
  return found;
}

Result<void> check_offer_paths(std::span<const OfferedPath> files) {
  std::vector<std::string_view> landings;
  landings.reserve(files.size());
  for (const OfferedPath& f : files) landings.push_back(f.landing);
  const std::optional<PathClash> clash = file_path_clash(landings);
  if (!clash) return {};
  const OfferedPath& later = files[clash->later];
  const OfferedPath& earlier = files[clash->earlier];
  if (later.landing.size() > earlier.landing.size())
    return fail(ErrorKind::Invalid, fmt::format("{}: would land below \"{}\", which the offer also holds as a file",
                                                later.source, earlier.landing));
  return fail(ErrorKind::Invalid, fmt::format("{}: would land at \"{}\", which the offer also needs as a folder",
                                              later.source, later.landing));
}

}  // namespace quarn
