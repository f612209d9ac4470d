#include "gui/pages/tag_events.hpp"

namespace quarn::gui {

void handle_tag_events(GuiApp&, Frame&) {}

}  // namespace quarn::gui
