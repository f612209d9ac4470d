#pragma once
// The Update section of the settings page: the automatic-check switch, the check row and what the
// updater's state shows, with the download row of an offer and the install button of a staged
// package.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// "Check now" (greyed while `busy`; a click starts a check) and the running version.
void update_check_row(GuiApp& app, bool busy);

// "Download update" (greyed while `blocked`; a click starts the staging) and, when the offer has
// release notes, the "What's new" link.
void update_install_row(GuiApp& app, const UpdateAvailable& offer, bool blocked);

}  // namespace quarn::gui
