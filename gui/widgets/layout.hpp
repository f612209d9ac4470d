#pragma once
// The window's sizes in points (times the content scale on screen), the base style, and the
// panels: fixed windows that fill the frame's edges and never come to the front on a click, so the
// dialogs raised after them stay in front.

#include <string_view>

#include "gui/widgets/palette.hpp"

struct ImGuiStyle;
struct ImVec2;

namespace quarn::gui {

struct Metrics {
  static constexpr float window_margin = 16;
  static constexpr float menu_margin = 10;
  static constexpr float item_spacing_x = 8, item_spacing_y = 8;
  static constexpr float button_padding_x = 12, button_padding_y = 7;
  static constexpr float interact_width = 40, interact_height = 36;  // the smallest interactive widget
  static constexpr float combo_width = 280;
  static constexpr float text_edit_width = 320;
  static constexpr float sidebar_width = 210, sidebar_collapsed_width = 58;
  static constexpr float sidebar_margin_x = 14, sidebar_collapsed_margin_x = 6, sidebar_margin_y = 16;
  static constexpr float panel_margin = 8;  // the status bar's frame
  static constexpr float tooltip_width = 360;  // a hover text wraps here
};

// The spacing of the tables above into `style`, times `scale`; other values keep ImGui's defaults.
void apply_base_style(ImGuiStyle& style, float scale);

struct PanelRect {
  float x = 0, y = 0, width = 0, height = 0;
};

struct PanelLook {
  Rgba fill;
  float margin_x = 0;
  float margin_y = 0;
};

// A panel window over `rect`, with its own fixed name. Always paired with end_panel().
void begin_panel(const char* name, PanelRect rect, PanelLook look);
void end_panel();

}  // namespace quarn::gui
