#pragma once
// The browser sign-in the pages start (the cloud page, the plan panel, the chat gate, the requests
// view): at most one at a time, and a result that arrives after the account changed is dropped.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Nothing while a sign-in runs. Otherwise marks it running, clears the last status and error and
// starts it on the runtime; its end clears the mark, writes the account (or the error) unless the
// account changed meanwhile, and asks for a frame.
void spawn_sign_in(GuiApp& app);

}  // namespace quarn::gui
