#include "gui/app/confirm_dialogs.hpp"

namespace quarn::gui {

void stop_transfer_dialog(GuiApp&, Frame&) {}
void profile_reset_dialog(GuiApp&, Frame&) {}
void clear_diagnostics_dialog(GuiApp&, Frame&) {}

}  // namespace quarn::gui
