/*
 * Changes the window's own state at once and leaves hub work to jobs on the runtime's executor,
 * which start only while the application has a runtime.
 */
#include "gui/security/offer_services.hpp"

#include <algorithm>

#include "gui/tags/contact_jobs.hpp"
#include "gui/tags/offer_jobs.hpp"
#include "tag/pins.hpp"

namespace quarn::gui {
namespace {

void drop_offer(GuiApp& app, const std::string& id) {
  std::erase_if(app.incoming_offers, [&](const records::IncomingOffer& o) { return o.id == id; });
}

}  // namespace

void decline_offer(GuiApp& app, const std::string& offer_id) {
  drop_offer(app, offer_id);
  // By now the offer has left the queue, so without a runtime it still disappears but no decline
  // job starts.
  if (app.runtime)
    start_decline_offer(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url, offer_id);
}

void poll_tag_updates(GuiApp& app, const std::string& signal_url, std::chrono::seconds interval) {
  if (app.runtime)
    poll_tag_updates(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, signal_url, interval);
}

bool sender_trusted(const GuiApp& app, const std::string& handle) {
  const bool contact = std::ranges::any_of(app.tag_view.contacts, [&](const ContactEntry& c) {
    return c.tag == handle && c.state == CONTACT_TRUSTED;
  });
  // The pin is looked up only when no contact matched.
  return contact || tag::tag_pin(handle).has_value();
}

}  // namespace quarn::gui
