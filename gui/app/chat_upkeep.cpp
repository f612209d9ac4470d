#include "gui/app/chat_upkeep.hpp"

namespace quarn::gui {

void rebuild_chat_on_sign_out(GuiApp&, Frame&) {}
void poll_contacts(GuiApp&, Frame&) {}
void read_window_focus(GuiApp&, Frame&) {}
void take_chat_events(GuiApp&, Frame&) {}

}  // namespace quarn::gui
