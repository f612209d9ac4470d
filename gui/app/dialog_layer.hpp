#pragma once
// Dialogs are drawn before the panels but must lie in front of them: each dialog window notes
// itself while it is the current ImGui window, and after the panels the noted windows are raised,
// the earliest step's last, so it ends in front.

#include <functional>
#include <string_view>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Inside a dialog's Begin/End.
void note_dialog_window(GuiApp& app);
// After the panels.
void raise_dialog_windows(GuiApp& app);

// Inside an auto-sized dialog's Begin/End, after its body. Its size comes from the body the frame
// before, so a body that changed since needs one more frame to fit; nothing else asks for that
// frame when the change came from a task rather than input, and the dialog would stay cut off.
void ask_frame_to_fit(GuiApp& app);

// A dialog in a window of its own whose identity is its title, centred when it appears, sized to
// its body and at least as wide as its title; false when its title bar's close control was used.
bool dialog_window(GuiApp& app, std::string_view shown_title, const std::function<void()>& body);

}  // namespace quarn::gui
