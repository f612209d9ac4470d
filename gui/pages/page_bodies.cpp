#include "gui/pages/page_bodies.hpp"

#include "gui/app/info_windows.hpp"
#include "gui/pages/contacts/chat_gate.hpp"

namespace quarn::gui {

void start_speedtest_run(GuiApp& app) { open_speedtest_window(app); }

void draw_offer_target(GuiApp&) {}

}  // namespace quarn::gui
