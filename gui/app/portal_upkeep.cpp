#include "gui/app/portal_upkeep.hpp"

#include <algorithm>
#include <utility>

#include "core/clock.hpp"
#include "gui/app/notices.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/portal_jobs.hpp"
#include "gui/pages/requests/requests_page.hpp"

namespace quarn::gui {

namespace {

bool requests_hidden(const GuiApp& app) {
  return app.show_settings || app.show_activity || app.show_start || app.show_speedtest || app.show_contacts ||
         app.page != PAGE_REQUESTS;
}

bool account_signed_in(const GuiApp& app) {
  return app.sign_in.with([](const SignInState& s) { return s.account_id.has_value(); });
}

}  // namespace

// The requests view's job results, whichever page is shown.
void take_portal_results(GuiApp& app, Frame&) { portal_task_results(app.requests); }

void schedule_portal_refresh(GuiApp& app, Frame&) {
  RequestTab& tab = app.requests;
  if (!account_signed_in(app)) {
    tab.last_auto_load.reset();
    return;
  }
  const auto now = app_clock().mono_now();
  const bool hidden = requests_hidden(app);
  auto due = [&](std::chrono::seconds interval) { return !tab.last_poll || now - *tab.last_poll >= interval; };
  // An idle window draws no frames of its own: the one this schedule needs next is asked for.
  auto wake_when_due = [&](std::chrono::seconds interval) {
    app.repaint.request_after(std::chrono::ceil<std::chrono::milliseconds>(*tab.last_poll + interval - now));
  };

  if (!tab.portals_loaded && !tab.portals_loading) {
    // A first load that failed waits for the page to be shown before it is tried again.
    if (tab.error && hidden) return;
    if (due(PORTALS_REFRESH)) {
      tab.last_poll = now;
      load_portals_job(tab, app);
    } else {
      wake_when_due(PORTALS_REFRESH);
    }
    return;
  }
  const bool live = std::any_of(tab.portals.begin(), tab.portals.end(), [](const records::Portal& p) { return !p.revoked; });
  const std::chrono::seconds interval = !live ? PORTALS_REFRESH : hidden ? PACKAGES_POLL_HIDDEN : PACKAGES_POLL_SHOWN;
  if (!due(interval)) {
    // A fetch in flight asks for its frame when it ends.
    if (!tab.portals_loading && !tab.poll_running) wake_when_due(interval);
    return;
  }
  if (!live) {
    tab.last_poll = now;
    load_portals_job(tab, app);
  } else if (!tab.poll_running) {
    tab.last_poll = now;
    watch_packages_job(tab, app, tab.since);
  }
}

void cards_for_new_packages(GuiApp& app, Frame& frame) {
  for (const records::Package& p : std::exchange(app.requests.notify_queue, {})) {
    notify(app, frame, translate_args("request.notif_title", "New package from {sender}", {{"sender", package_sender(p)}}),
           package_files_text(p), NoticeShowRequests{});
  }
}

}  // namespace quarn::gui
