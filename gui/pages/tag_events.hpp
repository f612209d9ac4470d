#pragma once
// The identity-tag view's events and job results.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

#include <string>

namespace quarn::gui {

// A refused contact action's notice: "@tag: error", the handle with its unsafe characters as
// escapes.
std::string contact_error_notice(const ContactError& e);

// Drains the tag job channel into the tag view, then hands the frame what it takes from there:
// the hub's enabled value into tag_enabled, the notices, the claim toast, the notifications for
// the cards, the badge and the own handle.
void handle_tag_events(GuiApp& app, Frame& frame);

// An offer event as the offer dialog's record; the sender is a contact when the contact list
// holds them, asked or not.
records::IncomingOffer incoming_offer_of(const TagState& s, TagEvent event);

}  // namespace quarn::gui
