#pragma once
// The security-code confirmation dialog.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Drops prompts whose session stopped waiting and shows the oldest.
void show_sas_confirmations(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
