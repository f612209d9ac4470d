#include "gui/pages/tag_events.hpp"

#include <algorithm>
#include <utility>

#include "core/display_text.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "gui/tags/tag_lifecycle.hpp"

namespace quarn::gui {

std::string contact_error_notice(const ContactError& e) { return handle_label(e.tag) + ": " + e.text; }

records::IncomingOffer incoming_offer_of(const TagState& s, TagEvent event) {
  records::IncomingOffer o;
  o.id = std::move(event.id);
  o.from = std::move(event.from);
  if (!event.key.empty()) o.from_key = std::move(event.key);
  o.files = std::move(event.files);
  o.total_bytes = event.total_bytes;
  o.is_contact = std::ranges::any_of(s.contacts, [&](const ContactEntry& c) { return c.tag == o.from; });
  o.created_at = event.ts;
  o.expires_at = event.expires_at;
  return o;
}

void handle_tag_events(GuiApp& app, Frame&) {
  TagState& s = app.tag_view;
  const std::uint32_t unseen = s.unseen_offers;
  const std::optional<std::string> mine = s.my_tag;
  handle_tag_event(s, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url);
  if (s.enabled_choice != ENABLED_NOTHING_NEW) app.tag_enabled = s.enabled_choice == 1;
  s.enabled_choice = ENABLED_NOTHING_NEW;
  for (std::string& notice : std::exchange(s.tag_notices, {})) app.tag_notices.push_back(std::move(notice));
  for (ContactError& e : std::exchange(s.contact_errors, {})) app.tag_notices.push_back(contact_error_notice(e));
  if (s.claim_toast) app.tag_toast = std::exchange(s.claim_toast, std::nullopt);
  for (TagEvent& event : std::exchange(s.notifications, {})) app.tag_other_events.push_back(std::move(event));
  // Offers that arrived wait for the offer dialog; one its sender canceled leaves the dialog's
  // queue as it left the inbox.
  for (TagEvent& offer : std::exchange(s.offer_popups, {}))
    app.incoming_offers.push_back(incoming_offer_of(s, std::move(offer)));
  std::erase_if(app.incoming_offers, [&](const records::IncomingOffer& o) {
    return std::ranges::find(s.closed_offers, o.id) != s.closed_offers.end();
  });
  // Only what the drain moved: the pages keep their own values between the tag view's changes.
  if (s.unseen_offers != unseen) app.receive_badge = s.unseen_offers;
  if (s.my_tag != mine) app.own_tag = s.my_tag;
  // The upkeep ran before this drain; what the drain changed it acts on in the next frame.
  if (subscription_out_of_step(s, app.tag_enabled)) app.repaint.request();
}

}  // namespace quarn::gui
