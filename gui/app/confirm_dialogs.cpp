#include "gui/app/confirm_dialogs.hpp"

#include <optional>
#include <string>

#include "core/profile_reset.hpp"
#include "gui/app/app_state.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/profile_reset_body.hpp"
#include "gui/security/modal_frame.hpp"

namespace quarn::gui {

void stop_transfer_dialog(GuiApp&, Frame&) {}

void profile_reset_dialog(GuiApp& app, Frame&) {
  if (!app.reset_dialog_open) return;
  bool cancel = false, confirm = false;
  const ModalLook look{"profile_reset", translate_or("account.reset_profile_title", "Start this profile over?"), 170,
                       false};
  const ModalOutcome shown = modal_frame(app, look, [&] { draw_profile_reset_body(app.items, cancel, confirm); });
  if (shown.escapes > 0) cancel = true;
  if (!cancel && !confirm) return;
  app.reset_dialog_open = false;
  app.repaint.request();
  if (!confirm || cancel) return;

  // A handful of small files: removed here, so no key fetch of this window can start between the
  // lock's check and the last removal.
  Result<std::vector<std::string>> removed = reset_locked_profile();
  if (!removed) {
    app.notices.push_back(removed.error().message);
    return;
  }
  app.profile_key_fetch.set(ProfileKeyFetch{});
  app.locked_notice_shown = false;
  std::optional<std::string> account = app.account_id;
  reset_account_state(app, std::move(account));
}

void clear_diagnostics_dialog(GuiApp&, Frame&) {}

}  // namespace quarn::gui
