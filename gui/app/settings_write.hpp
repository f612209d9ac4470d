#pragma once
// The settings write-back.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The frame's write-back step: save_gui_settings.
void write_settings(GuiApp& app, Frame& frame);
// The settings as gui_settings.json of the active account, when their text differs from
// settings_written; failures are dropped.
void save_gui_settings(GuiApp& app);

}  // namespace quarn::gui
