#include "gui/pages/page_area.hpp"

namespace quarn::gui {

void draw_page_area(GuiApp&, bool) {}

}  // namespace quarn::gui
