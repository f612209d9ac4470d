#pragma once
// Person-to-person offers and the session target.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// A session reset or sign-out forgets the outgoing offer and the target.
void forget_offer_on_reset(GuiApp& app, Frame& frame);
void take_offer_create_result(GuiApp& app, Frame& frame);
void expire_outgoing_offer(GuiApp& app, Frame& frame);
void take_accepted_outgoing_offers(GuiApp& app, Frame& frame);
void take_closed_offer_ids(GuiApp& app, Frame& frame);
void take_accepted_incoming_offer(GuiApp& app, Frame& frame);
// The Receive page is visible.
void clear_receive_badge(GuiApp& app, Frame& frame);
// No session runs: conflict_kept_page becomes none.
void clear_conflict_kept_page(GuiApp& app, Frame& frame);
// No session runs and the room code is a person-room code: a new one.
void replace_person_room_code(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
