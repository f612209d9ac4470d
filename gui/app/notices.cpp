#include "gui/app/notices.hpp"

namespace quarn::gui {

void hand_over_toasts(GuiApp&, Frame&) {}
void move_tag_notices(GuiApp&, Frame&) {}
void cards_for_tag_events(GuiApp&, Frame&) {}
void cards_for_confirmations(GuiApp&, Frame&) {}
void draw_notice_cards(GuiApp&, Frame&) {}

}  // namespace quarn::gui
