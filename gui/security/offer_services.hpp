#pragma once
// What the incoming-offer dialog asks of the identity-tag views, declared here until those views
// exist: accepting and declining an offer (each takes it off the dialog's queue now; the hub's
// answer is the tag views' job) and the contact refresh.

#include <chrono>
#include <string>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Starts receiving the offer; `sender_is_contact` asks to keep the sender as a trusted contact.
void accept_offer(GuiApp& app, const records::IncomingOffer& offer, bool sender_is_contact);
void decline_offer(GuiApp& app, const std::string& offer_id);
// Refreshes contacts and pins from the hub at most once per `interval`.
void poll_tag_updates(GuiApp& app, const std::string& signal_url, std::chrono::seconds interval);

// The sender is trusted when a pin holds a key for the handle (the contact list's trusted
// entries join this once the tag views keep one).
bool sender_trusted(const GuiApp& app, const std::string& handle);

}  // namespace quarn::gui
