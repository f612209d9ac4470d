#include "gui/app/portal_upkeep.hpp"

namespace quarn::gui {

void take_portal_results(GuiApp&, Frame&) {}
void schedule_portal_refresh(GuiApp&, Frame&) {}
void cards_for_new_packages(GuiApp&, Frame&) {}

}  // namespace quarn::gui
