#include "gui/app/update_check.hpp"

namespace quarn::gui {

void spawn_update_check(GuiApp&) {}

}  // namespace quarn::gui
