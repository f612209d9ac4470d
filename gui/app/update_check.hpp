#pragma once
// The update check, started over the application record.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Starts one check for a newer release on the runtime; its result lands in update_state.
void spawn_update_check(GuiApp& app);

// Starts a check only while the updater rests (Idle, UpToDate or Failed), so a check under way, an
// offer, a download and a staged package are left alone.
void request_update_check(GuiApp& app);

// The install row's click: Downloading, then the staging of `offer` on the runtime.
void start_update_download(GuiApp& app, const UpdateAvailable& offer);

}  // namespace quarn::gui
