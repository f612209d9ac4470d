#include "gui/app/branding_results.hpp"

namespace quarn::gui {

void take_branding_results(GuiApp&, Frame&) {}
void branding_settings_closed(GuiApp&, Frame&) {}

}  // namespace quarn::gui
