#include "gui/pages/sidebar.hpp"

namespace quarn::gui {

void draw_sidebar(GuiApp&) {}

}  // namespace quarn::gui
