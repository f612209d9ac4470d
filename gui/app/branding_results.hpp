#pragma once
// Branding results: the tasks' messages applied to the section's record in arrival order, the
// pictures decoded and the crops encoded off the frame made into textures and encodings, and the
// textures no longer shown let go.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void take_branding_results(GuiApp& app, Frame& frame);
// The settings view closed: the branding section's request flag clears.
void branding_settings_closed(GuiApp& app, Frame& frame);

// One message applied (the frame asks for another frame after it).
void apply_branding_message(GuiApp& app, Frame& frame, BrandingMessage message);

// A new account: its brand is not the last one's; tasks still running answer into the new record.
void forget_branding(GuiApp& app);

}  // namespace quarn::gui
