#pragma once
// Dialogs are drawn before the panels but must lie in front of them: each dialog window notes
// itself while it is the current ImGui window, and after the panels the noted windows are raised,
// the earliest step's last, so it ends in front.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Inside a dialog's Begin/End.
void note_dialog_window(GuiApp& app);
// After the panels.
void raise_dialog_windows(GuiApp& app);

}  // namespace quarn::gui
