#include "gui/app/confirm_dialogs.hpp"

#include <optional>
#include <string>

#include "agent/ledger/ledger_status.hpp"
#include "core/profile_reset.hpp"
#include "gui/app/app_state.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/dialog_bodies.hpp"
#include "gui/pages/profile_reset_body.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/widgets/connection.hpp"

namespace quarn::gui {

void stop_transfer_dialog(GuiApp& app, Frame&) {
  if (!app.stop_dialog_open) return;
  StopAnswer answer;
  // Worded once a frame: the title and the body both follow what the session is doing.
  const StopWording wording = stop_wording(hosting_idle(app), app.job_queue.size());
  const ModalLook look{"stop_transfer", wording.title, 170, false};
  const ModalOutcome shown = modal_frame(app, look, [&] { answer = draw_stop_dialog_body(app, wording); });
  if (shown.escapes > 0) answer.cancel = true;
  if (!answer.cancel && !answer.stop) return;
  app.stop_dialog_open = false;
  app.repaint.request();
  if (answer.cancel) return;
  // The queue goes first, so the frame loop starts no queued job once the session has stopped.
  app.queue_running = false;
  app.job_queue.clear();
  disconnect_session(app);
}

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

void clear_diagnostics_dialog(GuiApp& app, Frame&) {
  if (!app.clear_diag_dialog_open) return;
  const std::uint64_t records = app.diag_stats ? app.diag_stats->records : 0;
  const std::uint64_t bytes = app.diag_stats ? app.diag_stats->bytes : 0;
  bool cancel = false, confirm = false;
  const ModalLook look{"clear_diagnostics",
                       translate_or("settings.diagnostics_clear_title", "Clear local diagnostics?"), 170, false};
  const ModalOutcome shown =
      modal_frame(app, look, [&] { diagnostics_clear_body(app.items, records, bytes, cancel, confirm); });
  if (shown.escapes > 0) cancel = true;
  if (!cancel && !confirm) return;
  app.clear_diag_dialog_open = false;
  app.repaint.request();
  if (cancel) return;
  // The queued rows, the cached salt and the ledger files: a few small files, removed here.
  const Result<std::uint64_t> cleared = clear_ledger();
  app.notices.push_back(cleared ? translate_or("settings.diagnostics_cleared", "Local diagnostics cleared.")
                                : cleared.error().message);
  app.diag_stats.reset();
}

}  // namespace quarn::gui
