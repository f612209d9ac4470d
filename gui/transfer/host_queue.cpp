/*
 * Passes the engine's notices on to the window and moves the host queue forward by at most one job
 * per call. advance_host_queue returns early unless the queue runs and the status shows a
 * delivered job, so it can be called on every frame.
 */
#include "gui/transfer/host_queue.hpp"

#include <utility>

#include "gui/app/notices.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/transfer/transfer_start.hpp"

namespace quarn::gui {

void collect_transfer_notices(GuiApp& app) {
  if (!app.progress) return;
  std::vector<std::string> lines = take_notices(*app.progress);
  if (!lines.empty()) push_notices(app, std::move(lines));
}

void advance_host_queue(GuiApp& app) {
  if (!app.queue_running) return;
  const bool delivered = app.transfer.with([](const SessionStatus& s) {
    return (s.state == SESSION_CONNECTING || s.state == SESSION_CONNECTED) && s.completed_transfers != 0;
  });
  if (!delivered) return;
  // The old session is ended before the catalog and room code in the app are replaced by the next
  // job's.
  disconnect_session(app);
  if (!app.job_queue.empty()) {
    HostJob job = std::move(app.job_queue.front());
    app.job_queue.pop_front();
    app.send_catalog = std::move(job.files);
    app.scan_notices.clear();
    app.room_code = std::move(job.room_code);
    start_transfer_session(app, PAGE_SEND);
    // queue_running stays set, so a later call notices when this job is delivered.
    return;
  }
  app.queue_running = false;
  const std::string text = translate_or("status.queue_complete", "queue complete");
  app.transfer.with([&](SessionStatus& s) {
    s.state = SESSION_DONE;
    s.status_text = text;
  });
  app.repaint.request();
}

}  // namespace quarn::gui
