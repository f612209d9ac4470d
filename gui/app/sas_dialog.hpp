#pragma once
// The security-code confirmation dialog.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Drops prompts whose session stopped waiting and shows the oldest. An answer takes the prompt off
// the queue, pins the peer's key when a first-time or changed-key code was confirmed, and goes to
// the waiting session; Escape answers nothing.
void show_sas_confirmations(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
