#pragma once
// Identity-tag upkeep: the client cache, account changes, the profile poll and the inbox listener.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void tag_upkeep(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
