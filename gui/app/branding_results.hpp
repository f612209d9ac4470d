#pragma once
// Branding job results.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void take_branding_results(GuiApp& app, Frame& frame);
// The settings view closed: the branding section's request flag clears.
void branding_settings_closed(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
