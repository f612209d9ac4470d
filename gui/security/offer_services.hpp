#pragma once
// What the incoming-offer dialog asks of the identity-tag views: declining an offer (it leaves the
// dialog's queue now; the hub's answer is the tag views' job) and the contact refresh. Accepting is
// the application's (receive_start).

#include <chrono>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/app/receive_start.hpp"

namespace quarn::gui {

void decline_offer(GuiApp& app, const std::string& offer_id);
// Refreshes contacts and pins from the hub at most once per `interval` (whole seconds from the
// previous answer).
void poll_tag_updates(GuiApp& app, const std::string& signal_url, std::chrono::seconds interval);

// The sender is trusted when the contact list holds the handle as a trusted contact (not a request
// either way) or a pin holds a key for it.
bool sender_trusted(const GuiApp& app, const std::string& handle);

}  // namespace quarn::gui
