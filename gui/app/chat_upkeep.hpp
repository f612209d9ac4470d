#pragma once
// Chat upkeep in the frame.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void rebuild_chat_on_sign_out(GuiApp& app, Frame& frame);
// The contacts view is open: the 15 s poll.
void poll_contacts(GuiApp& app, Frame& frame);
// Whether the window has the keyboard focus, for the steps after it.
void read_window_focus(GuiApp& app, Frame& frame);
// Message events, send results, history pages and errors of the chat.
void take_chat_events(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
