#include "gui/pages/status_bar.hpp"

namespace quarn::gui {

void draw_status_bar(const StatusSnapshot&, GuiApp&) {}

}  // namespace quarn::gui
