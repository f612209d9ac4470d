#include "gui/app/modal_dialogs.hpp"

#include "gui/i18n/i18n.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/security/offer_dialog.hpp"
#include "gui/security/security_level.hpp"
#include "gui/tags/claim_dialog.hpp"

namespace quarn::gui {

void decide_dialog_in_front(GuiApp& app, Frame&) {
  app.dialog_in_front = true;
  const bool any_open = app.stop_dialog_open || app.reset_dialog_open || app.clear_diag_dialog_open ||
                        app.firewall_window_open || app.connection_window_open || app.account_window_open ||
                        app.speedtest_window.has_value();
  const bool level_due = !app.security_level && !app.profile_locked;
  const bool claim_due = claim_dialog_shows(app.tag_view);
  if (any_open || level_due || claim_due || !app.incoming_offers.empty()) return;
  app.dialog_in_front = app.sas_prompts.with([](const SasPrompts& p) { return !p.empty(); });
}

void security_level_dialog(GuiApp& app, Frame&) {
  if (app.security_level || app.profile_locked) return;
  SecurityProfile choice = app.security_choice.value_or(SecurityProfile::Standard);
  bool chosen = false;
  // Escape answers nothing here: the level must be chosen.
  (void)modal_frame(app, {"security_level", translate_or("security.title", "Choose your security level"), 180, false},
                    [&] { security_intro(app, choice, chosen); });
  app.security_choice = choice;
  if (!chosen) return;
  apply_security_level(app, choice);
  app.repaint.request();
}
void incoming_offer_dialog(GuiApp& app, Frame& frame) { show_incoming_offer(app, frame); }

}  // namespace quarn::gui
