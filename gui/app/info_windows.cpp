#include "gui/app/info_windows.hpp"

#include "gui/pages/connection_window.hpp"

namespace quarn::gui {

void speedtest_window(GuiApp&, Frame&) {}
void account_window(GuiApp&, Frame&) {}
void firewall_window(GuiApp&, Frame&) {}
void connection_window(GuiApp& app, Frame&) { draw_connection_window(app); }

}  // namespace quarn::gui
