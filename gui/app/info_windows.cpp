#include "gui/app/info_windows.hpp"

namespace quarn::gui {

void speedtest_window(GuiApp&, Frame&) {}
void account_window(GuiApp&, Frame&) {}
void firewall_window(GuiApp&, Frame&) {}
void connection_window(GuiApp&, Frame&) {}

}  // namespace quarn::gui
