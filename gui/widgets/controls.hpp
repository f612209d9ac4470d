#pragma once
// The kit's shaped widgets: the on/off switch, the tab label, the spinner, the text styles, cards,
// a file row's folder prefix and the status shield. Interactive ones record themselves in the
// frame's item table like kit_button.

#include <functional>
#include <string_view>

#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

class RepaintHandle;

struct SwitchResponse {
  bool clicked = false;
  bool changed = false;  // the bound flag flipped this frame
};

// A 40 × 22 pt rounded track with a round knob that slides to the flag's side; a click flips `on`.
// While the knob slides it asks `repaint` (when given) for the next frame.
SwitchResponse toggle_switch(ItemTable& items, std::string_view key, bool& on, const RepaintHandle* repaint = nullptr);

// A frameless tab label: muted when not selected, underlined in `accent` 4 pt below when it is.
bool tab_button(ItemTable& items, std::string_view key, std::string_view label, bool selected, Rgba accent);

// A turning arc `size_pt` across; asks `repaint` for the next frame while it is drawn.
void spinner(float size_pt, const RepaintHandle* repaint = nullptr);

// Text in the kit's styles, each recorded as a drawn label.
void heading_label(ItemTable& items, std::string_view text);
void small_label(ItemTable& items, std::string_view text);
void muted_label(ItemTable& items, std::string_view text);
void coloured_label(ItemTable& items, std::string_view text, Rgba colour);
// The emphasised text: the palette's text colour pushed to white on dark, to black on light.
void strong_label(ItemTable& items, std::string_view text);
Rgba strong_text_colour();

struct CardLook {
  Rgba fill;
  Rgba stroke;
  float rounding = 6;  // points
  float margin = 8;    // points inside the frame
  float width = 0;     // points; 0 for the space available
};
// A framed card holding what `body` draws; gives the card's rectangle.
KitRect card(std::string_view id, const CardLook& look, const std::function<void()>& body);

// A file row's folder part: 12 pt of indent per "/" (at most 6 levels), then the path up to and
// including its last "/". Nothing for a path without one. Gives the indent in points.
float folder_prefix_label(ItemTable& items, std::string_view relative_path);

// A 14 × 16 pt clickable area holding a filled five-cornered shield in `colour`; true when clicked.
bool shield_icon(ItemTable& items, std::string_view id, Rgba colour);

// The status bar's shield colours.
inline constexpr Rgba SHIELD_AMBER{220, 170, 30, 255};
inline constexpr Rgba SHIELD_GREEN{60, 180, 75, 255};
inline constexpr Rgba SHIELD_RED{210, 70, 70, 255};

}  // namespace quarn::gui
