#include "gui/app/claim_dialog.hpp"

namespace quarn::gui {

void apply_tag_enabled_report(GuiApp&, Frame&) {}
void handle_claim_dialog(GuiApp&, Frame&) {}

}  // namespace quarn::gui
