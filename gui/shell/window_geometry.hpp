#pragma once
// The window's place and size kept between runs, in a section of the toolkit's own ini file, and
// the rule for taking it back: only when it lies wholly inside a monitor's work area, so a window
// saved on a monitor since unplugged never opens out of reach.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::gui {

struct WindowGeometry {
  int x = 0, y = 0;           // top-left of the inner area, in screen coordinates
  int width = 0, height = 0;  // inner size
  bool operator==(const WindowGeometry&) const = default;
};

struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The ini section holding the geometry: "[Quarn][Window]" with Pos=x,y and Size=w,h.
inline constexpr std::string_view GEOMETRY_SECTION = "[Quarn][Window]";

// Splits an ini text into the toolkit's part (every other section, unchanged) and our geometry.
struct IniParts {
  std::string toolkit;
  std::optional<WindowGeometry> geometry;
};
IniParts split_ini(std::string_view text);

// The toolkit's text followed by our section.
std::string join_ini(std::string_view toolkit, const WindowGeometry& geometry);

// The saved geometry when it fits inside one of the work areas and is at least the minimum size.
std::optional<WindowGeometry> restorable(const std::optional<WindowGeometry>& saved, const std::vector<WorkArea>& areas,
                                         int min_width, int min_height);

}  // namespace quarn::gui
