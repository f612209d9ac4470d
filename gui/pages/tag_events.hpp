#pragma once
// The identity-tag view's events and job results.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Drains the tag-event channel into the tag view's lists.
void handle_tag_events(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
