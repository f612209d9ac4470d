#pragma once
// Upload-portal task results, refresh schedule and new-package cards.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void take_portal_results(GuiApp& app, Frame& frame);
void schedule_portal_refresh(GuiApp& app, Frame& frame);
void cards_for_new_packages(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
