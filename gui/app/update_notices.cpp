#include "gui/app/update_notices.hpp"

namespace quarn::gui {

void show_update_notices(GuiApp&, Frame&) {}

}  // namespace quarn::gui
