#include "gui/app/info_windows.hpp"

#include "gui/pages/connection_window.hpp"
#include "gui/pages/firewall_views.hpp"

namespace quarn::gui {

void speedtest_window(GuiApp&, Frame&) {}
void account_window(GuiApp&, Frame&) {}
void firewall_window(GuiApp& app, Frame&) { draw_firewall_window(app); }
void connection_window(GuiApp& app, Frame&) { draw_connection_window(app); }

}  // namespace quarn::gui
