// The cloud page as the central panel hosts it.
#include "gui/app/account_views.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/page_bodies.hpp"

namespace quarn::gui {

ViewRequests draw_cloud_view(GuiApp& app, bool signed_in) {
  ViewRequests asked;
  asked.sign_in = draw_cloud_tab(app.cloud, app, signed_in);
  return asked;
}

void open_cloud_folder(GuiApp& app, const std::string& folder) {
  CloudTab& tab = app.cloud;
  cloud_pending_cancelled(tab);
  tab.cwd = folder;
  // Item paths are built by joining `cwd` with a row's name, so rows of the old folder must not
  // outlive the change of `cwd`.
  tab.entries.clear();
  // Without an account id no listing is asked for and the rows stay empty.
  if (app.sign_in.with([](const SignInState& s) { return s.account_id.has_value(); })) reload_listing(tab, app);
}

std::optional<std::string> cloud_protocol_label(GuiApp& app) { return protocol_line(app.cloud); }

}  // namespace quarn::gui
