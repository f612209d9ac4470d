#pragma once
// The speed-test, account, firewall and connection windows.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void speedtest_window(GuiApp& app, Frame& frame);
void account_window(GuiApp& app, Frame& frame);
void firewall_window(GuiApp& app, Frame& frame);
void connection_window(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
