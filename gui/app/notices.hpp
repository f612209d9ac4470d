#pragma once
// Notices, toasts handed over from views, and notification cards.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The views' pending toasts go to the status toast, in order.
void hand_over_toasts(GuiApp& app, Frame& frame);
// The identity-tag view's notices into the notices list.
void move_tag_notices(GuiApp& app, Frame& frame);
// Contact requests, accepted contacts and offers become cards while unfocused.
void cards_for_tag_events(GuiApp& app, Frame& frame);
// Confirmations that arrived while unfocused raise a card.
void cards_for_confirmations(GuiApp& app, Frame& frame);
// Expire, draw and handle clicks.
void draw_notice_cards(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
