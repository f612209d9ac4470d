#include "gui/app/modal_dialogs.hpp"

namespace quarn::gui {

void decide_dialog_in_front(GuiApp& app, Frame&) {
  app.dialog_in_front = true;
  const bool any_open = app.stop_dialog_open || app.reset_dialog_open || app.clear_diag_dialog_open ||
                        app.firewall_window_open || app.connection_window_open || app.account_window_open ||
                        app.speedtest_window.has_value();
  const bool level_due = !app.security_level && !app.profile_locked;
  const bool claim_due = app.claim_dialog_open;
  if (any_open || level_due || claim_due || !app.incoming_offers.empty()) return;
  app.dialog_in_front = app.sas_prompts.with([](const SasPrompts& p) { return !p.empty(); });
}

void security_level_dialog(GuiApp&, Frame&) {}
void incoming_offer_dialog(GuiApp&, Frame&) {}

}  // namespace quarn::gui
