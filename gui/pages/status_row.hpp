#pragma once
// The status bar's one-line layout: items placed left to right on a row of fixed height, each
// centred vertically, with the bar's separators. Items drawn here record themselves in the frame's
// item table under their ids.

#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/pages/status_bar.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

class StatusRow {
 public:
  struct Click {
    bool hovered = false;
    bool clicked = false;
  };

  // A row starting at `start` (pixels), `height` tall and `width` wide.
  StatusRow(ImVec2 start, float height, float width);

  float x() const { return x_; }
  float top() const { return top_; }
  float height() const { return height_; }
  float spacing() const { return spacing_; }
  // The width left to the row's right edge.
  float room() const { return right_ - x_; }

  // An 11 × 11 pt area sensing hover with a filled dot of radius 4.5 pt; whether it is hovered.
  bool dot(ItemTable& items, std::string_view id, Rgba colour);
  // A plain text in `colour`; whether it is hovered.
  bool label(ItemTable& items, std::string_view id, std::string_view text, Rgba colour);
  // A text that senses clicks, in `font` at `size_pt` (the body font and size when null or 0).
  Click clickable_text(ItemTable& items, std::string_view id, std::string_view text, ImFont* font, float size_pt,
                       Rgba colour, bool hand_cursor);
  // The clickable 14 × 16 pt shield.
  Click shield(ItemTable& items, std::string_view id, Rgba colour);
  // 6 pt, a vertical line, 6 pt.
  void separator();
  static float separator_width();
  // Empty space of `pt` points.
  void space(float pt);
  // Makes room for an item `width` × `height` pixels wide: its top-left corner, centred vertically.
  ImVec2 take(float width, float item_height);

 private:
  float x_, top_, height_, right_, spacing_;
};

// The indicator's dot, text and IPv6 tag on the row; gives the rectangle they used. When
// `cloud_hovered` is given it learns whether the cloud line was hovered (its caller shows the tip).
KitRect draw_network_label(StatusRow& row, ItemTable& items, const NetworkInputs& in, bool* cloud_hovered);

// `text` whole when it fits in `width` pixels of the current font, else cut at a code point and
// ended with "…" within it.
std::string fit_with_ellipsis(std::string_view text, float width);

}  // namespace quarn::gui
