#include "gui/app/person_offers.hpp"

namespace quarn::gui {

void forget_offer_on_reset(GuiApp&, Frame&) {}
void take_offer_create_result(GuiApp&, Frame&) {}
void expire_outgoing_offer(GuiApp&, Frame&) {}
void take_accepted_outgoing_offers(GuiApp&, Frame&) {}
void take_closed_offer_ids(GuiApp&, Frame&) {}
void take_accepted_incoming_offer(GuiApp&, Frame&) {}
void clear_receive_badge(GuiApp&, Frame&) {}
// Each new session starts without the Keep choice made for the one before.
void clear_conflict_kept_page(GuiApp& app, Frame&) {
  if (!transfer_active(app)) app.conflict_kept_page = PAGE_NONE;
}
void replace_person_room_code(GuiApp&, Frame&) {}

}  // namespace quarn::gui
