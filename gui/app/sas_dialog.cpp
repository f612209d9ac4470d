#include "gui/app/sas_dialog.hpp"

namespace quarn::gui {

void show_sas_confirmations(GuiApp&, Frame&) {}

}  // namespace quarn::gui
