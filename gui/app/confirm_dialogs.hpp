#pragma once
// The stop-transfer, profile-reset and clear-diagnostics dialogs.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void stop_transfer_dialog(GuiApp& app, Frame& frame);
// The dialog, and the reset itself.
void profile_reset_dialog(GuiApp& app, Frame& frame);
// The dialog, and the clear itself.
void clear_diagnostics_dialog(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
