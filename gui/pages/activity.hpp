#pragma once
// The activity page: what runs now. The user's own offer while it waits for an answer, the empty
// state, the running session's card (its title and stop button, the peer or code, the route and
// how long it has been connected, the current file, the status line and its files), the packages
// received through upload portals not seen yet, the cloud and storage transfers with their
// cancels, and the card of the session that ended until it is dismissed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// How often the page redraws while something runs.
inline constexpr std::chrono::milliseconds ACTIVITY_REPAINT{150};

void draw_activity_page(GuiApp& app, Frame& frame);

// The received packages not seen yet, in list order, at most `most`.
inline constexpr std::size_t ACTIVITY_PACKAGES_MOST = 5;
std::vector<const records::Package*> unseen_packages(const RequestTab& tab, std::size_t most = ACTIVITY_PACKAGES_MOST);

// The storage transfer with this id, if the view lists it: taken off the list (the others keep
// their order), its task aborted and "Transfer canceled" shown; else nothing changes.
void cancel_storage_transfer(GuiApp& app, std::uint64_t id);

}  // namespace quarn::gui
