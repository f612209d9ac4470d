#pragma once
// The status bar row inside the bottom panel.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The connection state, the code to verify, the network indicator, the rates and the multiconnect
// indicator, from this frame's snapshot.
void draw_status_bar(const StatusSnapshot& snapshot, GuiApp& app);

}  // namespace quarn::gui
