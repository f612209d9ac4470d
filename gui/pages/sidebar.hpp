#pragma once
// The sidebar inside the left panel: the header (product name and menu button, or the icon alone
// when collapsed), the navigation list with its activity dots and badges, the account chip and the
// Settings entry.

#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void draw_sidebar(GuiApp& app, Frame& frame);

// A badge's text: the count, "9+" from 10 on; empty for 0 (no badge).
std::string badge_text(std::uint32_t count);

// Where an entry's dot and badge sit, relative to the entry's rectangle, in points: 26 right of the
// left edge when expanded, 10 right of the centre when collapsed; 9 above the centre.
struct BadgeSpot {
  float x = 0;
  float y = 0;
};
BadgeSpot badge_spot(float left, float width, float centre_y, bool collapsed);

// The account chip's label: "@tag" when a tag is claimed, else the display name, cut at 22
// characters; "Signing in…" or "Not signed in".
std::string account_chip_text(const SignInState& s, const std::optional<std::string>& tag = std::nullopt);

}  // namespace quarn::gui
