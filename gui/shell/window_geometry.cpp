/*
 * Splits the ini text line by line into our section's numbers and everything else, and writes the
 * two back as one text. Parsing is all or nothing: without a valid position and a valid size no
 * geometry comes out, and restorable passes that absence on.
 */
#include "gui/shell/window_geometry.hpp"

#include <charconv>
#include <fmt/core.h>

namespace quarn::gui {
namespace {

bool parse_pair(std::string_view value, int& a, int& b) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return false;
  const auto first = value.substr(0, comma);
  const auto second = value.substr(comma + 1);
  auto r1 = std::from_chars(first.data(), first.data() + first.size(), a);
  auto r2 = std::from_chars(second.data(), second.data() + second.size(), b);
  // Both numbers must use up their whole part: "40,30" passes, while "40, 30" and "1,2,3" fail,
  // since from_chars skips no spaces and stops at the second comma.
  return r1.ec == std::errc() && r1.ptr == first.data() + first.size() && r2.ec == std::errc() &&
         r2.ptr == second.data() + second.size();
}

}  // namespace

IniParts split_ini(std::string_view text) {
  IniParts out;
  bool ours = false;
  bool have_pos = false, have_size = false;
  WindowGeometry g;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (!bare.empty() && bare.front() == '[') ours = bare == GEOMETRY_SECTION;
    // Blank lines inside our section are dropped too, so the one join_ini ends with does not pile
    // up over repeated saves.
    if (!ours) {
      out.toolkit.append(line);
      out.toolkit.push_back('\n');
      continue;
    }
    // The last Pos line wins; a malformed repeat clears the flag, and with it the geometry.
    if (bare.starts_with("Pos=")) have_pos = parse_pair(bare.substr(4), g.x, g.y);
    if (bare.starts_with("Size=")) have_size = parse_pair(bare.substr(5), g.width, g.height);
  }
  if (have_pos && have_size && g.width > 0 && g.height > 0) out.geometry = g;
  return out;
}

std::string join_ini(std::string_view toolkit, const WindowGeometry& g) {
  std::string out(toolkit);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += fmt::format("{}\nPos={},{}\nSize={},{}\n\n", GEOMETRY_SECTION, g.x, g.y, g.width, g.height);
  return out;
}

std::optional<WindowGeometry> restorable(const std::optional<WindowGeometry>& saved, const std::vector<WorkArea>& areas,
                                         int min_width, int min_height) {
  if (!saved || saved->width < min_width || saved->height < min_height) return std::nullopt;
  for (const WorkArea& a : areas) {
    // A window at x=1000, 1000 wide, ends at 2000 and is refused on a 1920-wide area.
    const long right = static_cast<long>(saved->x) + saved->width;
    const long bottom = static_cast<long>(saved->y) + saved->height;
    if (saved->x >= a.x && saved->y >= a.y && right <= static_cast<long>(a.x) + a.width &&
        bottom <= static_cast<long>(a.y) + a.height)
      return saved;
  }
  return std::nullopt;
}

}  // namespace quarn::gui
