#include "gui/app/claim_dialog.hpp"

#include <vector>

#include "gui/i18n/i18n.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/tags/claim_dialog.hpp"

namespace quarn::gui {

// The tag view's drain already copied the hub's value into tag_enabled; the upkeep hands it to the
// tag view at the next frame's start, so a change counts from then.
void apply_tag_enabled_report(GuiApp&, Frame&) {}

void handle_claim_dialog(GuiApp& app, Frame&) {
  TagState& s = app.tag_view;
  if (!claim_dialog_shows(s) || !app.runtime) return;
  const TagJobSite site{app.runtime->executor(), app.repaint};
  claim_dialog_prepare(s, site, app.signal_url);
  std::vector<ClaimAction> actions;
  ClaimView view = claim_view(s, actions);
  const ModalOutcome out =
      modal_frame(app, {"claim", translate_or("tag.claim_title", "Choose your quarntag"), 180, false},
                  [&] { claim_dialog_body(view, app.items, &app.repaint); });
  apply_claim_actions(s, site, app.signal_url, actions, out.escapes > 0);
}

}  // namespace quarn::gui
