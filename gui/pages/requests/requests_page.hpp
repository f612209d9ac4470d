#pragma once
// The requests page's frame: the jobs' messages applied, the automatic loads started when due, the
// page body and its windows drawn, and the one action the frame recorded carried out last. What
// the page cannot do itself (a sign-in, opening a storage folder) goes back to the caller.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/state/request_tab.hpp"

namespace quarn::gui {

// The automatic loads wait this long after the previous start: after a refused sign-in, and while
// the error line is shown.
inline constexpr std::chrono::seconds REQUESTS_REJECTED_WAIT{2};
inline constexpr std::chrono::seconds REQUESTS_ERROR_WAIT{5};
// While a load or change runs the page is drawn again this often; after a refused sign-in, at
// this pace.
inline constexpr std::chrono::milliseconds REQUESTS_BUSY_REPAINT{120};
inline constexpr std::chrono::milliseconds REQUESTS_REJECTED_REPAINT{2000};

// Every waiting message applied in arrival order, without blocking.
void portal_task_results(RequestTab& tab);
void apply_portal_msg(RequestTab& tab, PortalMsg message);

// One frame of the page.
std::vector<RequestNav> portal_dialog(RequestTab& tab, GuiApp& app, Frame& frame, bool signed_in);

// Carries out one action; a sign-in or a folder to open comes back.
std::vector<RequestNav> apply_page_action(RequestTab& tab, GuiApp& app, Frame& frame, PageAction action);

// The start of the destination picker for a typed destination: blanks, then slashes at both ends
// removed.
std::string picker_start_path(std::string_view dest_path);

}  // namespace quarn::gui
