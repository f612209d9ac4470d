#include "gui/app/dropped_files.hpp"

namespace quarn::gui {

void handle_dropped_files(GuiApp&, Frame&) {}
void draw_drop_overlay(GuiApp&, Frame&) {}

}  // namespace quarn::gui
