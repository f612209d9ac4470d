#pragma once
// Transfer notices and the host queue.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The progress meter's queued notices into the notices list.
void move_transfer_notices(GuiApp& app, Frame& frame);
// The next queued host job once the current one completed.
void advance_host_queue(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
