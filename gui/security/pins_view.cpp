#include "gui/security/pins_view.hpp"

namespace quarn::gui {

void reload_pins(GuiApp&) {}

}  // namespace quarn::gui
