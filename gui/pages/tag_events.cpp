#include "gui/pages/tag_events.hpp"

#include <utility>

#include "gui/tags/tag_dispatch.hpp"
#include "gui/tags/tag_lifecycle.hpp"

namespace quarn::gui {

void handle_tag_events(GuiApp& app, Frame&) {
  TagState& s = app.tag_view;
  const std::uint32_t unseen = s.unseen_offers;
  const std::optional<std::string> mine = s.my_tag;
  handle_tag_event(s, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url);
  if (s.enabled_choice != ENABLED_NOTHING_NEW) app.tag_enabled = s.enabled_choice == 1;
  s.enabled_choice = ENABLED_NOTHING_NEW;
  for (std::string& notice : std::exchange(s.tag_notices, {})) app.tag_notices.push_back(std::move(notice));
  if (s.claim_toast) app.tag_toast = std::exchange(s.claim_toast, std::nullopt);
  for (TagEvent& event : std::exchange(s.notifications, {})) app.tag_other_events.push_back(std::move(event));
  // Only what the drain moved: the pages keep their own values between the tag view's changes.
  if (s.unseen_offers != unseen) app.receive_badge = s.unseen_offers;
  if (s.my_tag != mine) app.own_tag = s.my_tag;
  // The upkeep ran before this drain; what the drain changed it acts on in the next frame.
  if (subscription_out_of_step(s, app.tag_enabled)) app.repaint.request();
}

}  // namespace quarn::gui
