#pragma once
// The framed pieces every view shares: the card frame, sized text, the amber notices frame, the
// firewall strip above every view, and the colour of a fading toast's text.

#include <functional>
#include <optional>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/palette.hpp"

struct ImFont;

namespace quarn::gui {

// Points to pixels in this frame: the body font is made at 15 pt times the content scale.
float pt_scale();

// A card: a theme fill and outline, corner radius 8, a soft shadow 1 pt down, `margin` points
// inside, `width` points wide (0: the width available). `second_fill` takes the theme's second
// fill (the notices frame), `fill` any other (a tinted banner). Gives its rectangle.
KitRect card_frame(std::string_view id, const std::function<void()>& body, float margin = 12, bool second_fill = false,
                   float width = 0, std::optional<Rgba> fill = std::nullopt);

// A text line at `size_pt` points, laid out as one item and recorded as a drawn label.
void sized_text(ItemTable& items, std::string_view text, float size_pt, Rgba colour, ImFont* font = nullptr);
// The size `text` takes at `size_pt` points, in pixels.
float sized_text_width(std::string_view text, float size_pt, ImFont* font = nullptr);
// The 26-point heading of the current view.
void page_heading(ItemTable& items, std::string_view text);

// The notices list in an amber-marked frame with a Dismiss button that empties it; nothing while
// the list is empty.
void notice_frame(GuiApp& app);

// The firewall's row above every view: a running add, the prompt to add the exception, or the
// last add's message (gone by itself 5 s after the add ended). Nothing otherwise.
void firewall_strip(GuiApp& app);

// A toast's text colour at `opacity` (0 to 1): every channel scaled, rounded and clamped.
Rgba toast_text_colour(Rgba text, float opacity);

}  // namespace quarn::gui
