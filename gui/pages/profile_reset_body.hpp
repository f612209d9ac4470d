#pragma once
// The content of the "Start this profile over?" window the frame loop shows for a sealed profile
// whose key cannot be had: what starting over deletes, then Cancel and Start over. Drawing only
// raises the caller's flags; the caller closes the window or runs the reset.

#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

inline constexpr float PROFILE_RESET_WIDTH = 460;  // points

// The body wrapped within PROFILE_RESET_WIDTH, 12 points, and the two buttons; a click on one sets
// its flag. Laid out as one group, so the caller can read its rectangle.
void draw_profile_reset_body(ItemTable& items, bool& cancel, bool& confirm);

}  // namespace quarn::gui
