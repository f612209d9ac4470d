#include "gui/app/settings_write.hpp"

namespace quarn::gui {

void write_settings(GuiApp&, Frame&) {}
void save_gui_settings(GuiApp&) {}

}  // namespace quarn::gui
