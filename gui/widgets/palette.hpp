#pragma once
// The light and dark palettes. What ImGui's style can hold goes into it through one table; the rest
// (per-state strokes and widths, expansion, weak fills, link, code, warning and error colours, the
// shadows the kit paints) stays in the Palette record the kit reads. Alpha is straight: a fade
// scales alpha alone.

#include <cstdint>

struct ImGuiStyle;

namespace quarn::gui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Stroke {
  float width = 1;
  Rgba colour;
};

struct Shadow {
  float offset_x = 0, offset_y = 4, blur = 16, spread = 0;
  Rgba colour{0, 0, 0, 40};
};

// One widget state's look.
struct WidgetVisuals {
  Rgba bg_fill;
  Rgba weak_bg_fill;
  Stroke bg_stroke;
  Stroke fg_stroke;
  float rounding = 0;
  float expansion = 0;
};

struct Palette {
  bool dark = false;
  // The five widget states.
  WidgetVisuals noninteractive, inactive, hovered, active, open;
  Rgba text;  // every widget's text
  Rgba selection_bg;
  Stroke selection_stroke;
  Rgba hyperlink;
  Rgba faint_bg;    // alternate rows of striped tables and lists
  Rgba extreme_bg;  // text fields, scroll troughs
  Rgba code_bg;
  Rgba warn;
  Rgba error;
  Rgba window_fill;
  Stroke window_stroke;
  Rgba panel_fill;  // the panels, and the window's clear colour
  Stroke text_cursor;
  // Common to both.
  float window_rounding = 8;
  float menu_rounding = 8;
  Shadow window_shadow;
  Shadow popup_shadow;
  float resize_corner_size = 12;
  float clip_rect_margin = 3;
  float cursor_blink_on = 0.5f, cursor_blink_off = 0.5f;
  Rgba backdrop{0, 0, 0, 180};  // under a dialog
};

const Palette& palette_for(bool dark);

// The palette written by the frame's palette step, for the kit's own painting (light until then).
const Palette& current_palette();

// The theme's weak text: the current palette's text colour half-way towards its window fill.
Rgba weak_text_colour();

// Every colour and shape value of the palette into `style`, sizes times `scale`; also makes it
// the current palette.
void write_palette(const Palette& palette, ImGuiStyle& style, float scale);

// An sRGB byte as linear light (IEC 61966-2-1).
float srgb_to_linear(std::uint8_t c);

}  // namespace quarn::gui
