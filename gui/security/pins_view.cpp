/*
 * Starts the pins reload on the runtime's executor; without one, nothing happens.
 */
#include "gui/security/pins_view.hpp"

#include "gui/tags/contact_jobs.hpp"

namespace quarn::gui {

void reload_pins(GuiApp& app) {
  if (app.runtime) start_pins_reload(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint});
}

}  // namespace quarn::gui
