#pragma once
// The update check.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Starts one check for a newer release on the runtime; its result lands in update_state.
void spawn_update_check(GuiApp& app);

}  // namespace quarn::gui
