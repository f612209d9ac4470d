#pragma once
// The window's cached pins (the contacts view's and the pins list's), read again at once after the
// security-code dialog pinned a key rather than at the next contacts refresh. The read runs on the
// runtime and reaches the frame as a tag event.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

void reload_pins(GuiApp& app);

}  // namespace quarn::gui
