#pragma once
// Update notices and version-policy prompts.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Update available, required, advised.
void show_update_notices(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
