#include "gui/app/transfer_notices.hpp"

namespace quarn::gui {

void move_transfer_notices(GuiApp&, Frame&) {}
void advance_host_queue(GuiApp&, Frame&) {}

}  // namespace quarn::gui
