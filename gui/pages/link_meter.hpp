#pragma once
// The meter at the right end of the status bar: the down and up rates with painted triangles, the
// link badge and the chain icon, all one clickable area that opens the multiconnect panel above it.
// The panel edits the settings the next session reads; while a session runs it is greyed out.

#include <cstdint>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

struct MeterInputs {
  double down_rate = 0;  // bytes per second
  double up_rate = 0;
  std::uint32_t link_count = 1;
  std::uint8_t state = SESSION_IDLE;
};

// The meter's width in pixels, so the row can place it against its right edge.
float link_meter_width(const MeterInputs& in);

// Draws the meter from the cursor's place on a row `row_height` pixels tall (items centred), makes
// it one clickable area with its tip and toggles the panel on a click; while the panel is open draws
// it and closes it on Escape or a click outside both.
void draw_link_meter(GuiApp& app, const MeterInputs& in, float row_height);

// The panel's body, at least `inner_width` pixels and 300 pt wide.
void multiconnect_panel(GuiApp& app, float inner_width, std::uint8_t state);

// The multiconnect setting row, greyed out and inert unless `enabled`.
void multiconnect_row_gate(bool enabled, GuiApp& app);

}  // namespace quarn::gui
