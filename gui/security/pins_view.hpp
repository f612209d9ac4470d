#pragma once
// The contacts view's cached list of pinned handles, read again after the security-code dialog
// pinned a key. The contacts view fills it; until it exists there is nothing to reload.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

void reload_pins(GuiApp& app);

}  // namespace quarn::gui
