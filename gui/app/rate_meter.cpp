#include "gui/app/rate_meter.hpp"

namespace quarn::gui {

void update_rate_meter(GuiApp&, Frame&) {}
void refresh_interfaces(GuiApp&, Frame&) {}
void reload_avatar(GuiApp&, Frame&) {}

}  // namespace quarn::gui
