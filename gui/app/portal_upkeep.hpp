#pragma once
// Upload-portal task results, refresh schedule and new-package cards, run every frame whichever
// page is shown.

#include <chrono>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Without a live portal the portal list is fetched again this often; with one, new packages are
// asked for at the first pace while the Requests page is shown, at the second while it is hidden.
inline constexpr std::chrono::seconds PORTALS_REFRESH{600};
inline constexpr std::chrono::seconds PACKAGES_POLL_SHOWN{30};
inline constexpr std::chrono::seconds PACKAGES_POLL_HIDDEN{120};

void take_portal_results(GuiApp& app, Frame& frame);
// Starts at most one fetch a frame: the portal list while it is missing (not in the background
// after a failure) or while no portal is live, else the poll for new packages.
void schedule_portal_refresh(GuiApp& app, Frame& frame);
// One card per queued package, in order: "New package from {sender}" / "{n} files, {size}".
void cards_for_new_packages(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
