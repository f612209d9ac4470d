#pragma once
// The settings write-back.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The frame's write-back step: save_gui_settings, then the notices of damaged files.
void write_settings(GuiApp& app, Frame& frame);
// The keys changed in the window since settings_written into gui_settings.json of the active
// account, laid over the file as it stands under its lock; when another program has changed the
// file since the window last saw it, the window takes the file's values. Failures are dropped.
void save_gui_settings(GuiApp& app);
// Notes the settings file as it stands, right after the window loaded it.
void remember_settings_file(GuiApp& app);

}  // namespace quarn::gui
