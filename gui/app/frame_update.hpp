#pragma once
// One frame of the application: results of background work taken in, dialogs, notices, the
// palette, the panels and the repaint decision, in a fixed order of steps.

#include <span>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Between the shell's NewFrame and its Render, on the UI thread, never re-entered.
void frame_update(GuiApp& app, Frame& frame);

// One step of the frame, in the order the frame runs them.
struct FrameStep {
  std::string_view name;
  void (*run)(GuiApp& app, Frame& frame);
};
std::span<const FrameStep> frame_steps();

}  // namespace quarn::gui
