#pragma once
// The transfer rate meter, the interface list and the avatar.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void update_rate_meter(GuiApp& app, Frame& frame);
void refresh_interfaces(GuiApp& app, Frame& frame);
// The picture address changed: reload it.
void reload_avatar(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
