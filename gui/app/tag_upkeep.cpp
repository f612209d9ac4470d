/*
 * Takes the account, hub address and tag switch afresh on each call, passes them to
 * keep_tags_in_step, and drops the window's tag, offers and badge as the report tells.
 */
#include "gui/app/tag_upkeep.hpp"

#include "gui/tags/tag_lifecycle.hpp"

namespace quarn::gui {

void tag_upkeep(GuiApp& app, Frame&) {
  TagUpkeepInput in;
  in.account = app.sign_in.with([](const SignInState& s) { return s.account_id; });
  in.hub_url = app.signal_url;
  in.tag_switch_on = app.tag_enabled;
  const TagUpkeepReport report =
      keep_tags_in_step(app.tag_view, app.chat, TagJobSite{app.runtime->executor(), app.repaint}, in);
  if (report.reset) app.own_tag.reset();
  if (report.reset || report.subscription_retired) {
    app.incoming_offers.clear();
    app.receive_badge = 0;
  }
}

}  // namespace quarn::gui
