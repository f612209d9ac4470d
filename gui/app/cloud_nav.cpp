/*
 * Carries out the queued cloud navigation requests in order. An End request stops the run, and
 * whatever follows it in the list is ignored. A folder change cancels pending confirmations before
 * cwd moves, and lists the folder only if the view was opened.
 */
#include "gui/app/cloud_nav.hpp"

#include "core/text.hpp"
#include "gui/app/account_views.hpp"
#include "gui/pages/sign_in_job.hpp"
#include "gui/pages/switch_page.hpp"

namespace quarn::gui {

void drain_cloud_nav_queue(GuiApp& app, const std::vector<CloudNav>& requests) {
  for (const CloudNav& r : requests) {
    switch (r.kind) {
      case CloudNav::Kind::End:
        return;
      case CloudNav::Kind::SignIn:
        spawn_sign_in(app);
        break;
      case CloudNav::Kind::Folder:
        switch_page(app, PAGE_CLOUD);
        cloud_pending_cancelled(app.cloud);
        app.cloud.cwd = to_valid_utf8(r.folder);
        app.cloud.entries.clear();
        if (app.cloud.opened) reload_cloud_listing(app);
        break;
    }
  }
}

}  // namespace quarn::gui
