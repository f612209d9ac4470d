/*
 * Runs one requests frame and sorts the navigation it returns: folder paths are collected in
 * order, and any other entry sets the sign-in flag.
 */
#include <utility>
#include <variant>

#include "gui/pages/page_bodies.hpp"
#include "gui/pages/requests/requests_page.hpp"

namespace quarn::gui {

ViewRequests draw_requests_view(GuiApp& app, Frame& frame, bool signed_in) {
  ViewRequests out;
  for (RequestNav& nav : portal_dialog(app.requests, app, frame, signed_in)) {
    if (auto* folder = std::get_if<NavOpenFolder>(&nav)) {
      out.open_cloud_folders.push_back(std::move(folder->path));
    } else {
      out.sign_in = true;
    }
  }
  return out;
}

}  // namespace quarn::gui
