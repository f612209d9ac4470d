#include "gui/app/tag_upkeep.hpp"

namespace quarn::gui {

void tag_upkeep(GuiApp&, Frame&) {}

}  // namespace quarn::gui
