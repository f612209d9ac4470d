#pragma once
// The dialogs above every page: the dialog-in-front flag, the first-run security-level dialog and
// the incoming identity-tag offer dialog.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Whether a dialog of the frame loop shows or a security-code confirmation waits; Escape goes to
// the dialog in front first.
void decide_dialog_in_front(GuiApp& app, Frame& frame);
// While no security level is chosen and the profile is not locked.
void security_level_dialog(GuiApp& app, Frame& frame);
void incoming_offer_dialog(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
