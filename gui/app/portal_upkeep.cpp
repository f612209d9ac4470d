#include "gui/app/portal_upkeep.hpp"

#include "gui/pages/requests/requests_page.hpp"

namespace quarn::gui {

// The requests view's job results, whichever page is shown.
void take_portal_results(GuiApp& app, Frame&) { portal_task_results(app.requests); }
void schedule_portal_refresh(GuiApp&, Frame&) {}
void cards_for_new_packages(GuiApp&, Frame&) {}

}  // namespace quarn::gui
