#include "gui/app/transfer_notices.hpp"

#include "gui/transfer/host_queue.hpp"

namespace quarn::gui {

void move_transfer_notices(GuiApp& app, Frame&) { collect_transfer_notices(app); }
void advance_host_queue(GuiApp& app, Frame&) { advance_host_queue(app); }

}  // namespace quarn::gui
