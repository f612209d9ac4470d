#pragma once
// The receive-by-handle switch and the handle claim dialog.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// A value the hub reported replaces tag_enabled.
void apply_tag_enabled_report(GuiApp& app, Frame& frame);
void handle_claim_dialog(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
