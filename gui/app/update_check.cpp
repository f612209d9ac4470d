#include "gui/app/update_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gui/update/updater.hpp"

namespace quarn::gui {

void spawn_update_check(GuiApp& app) {
  if (!app.runtime) return;
  spawn_update_check(app.update_state, app.runtime->executor(), app.repaint);
}

void request_update_check(GuiApp& app) {
  const bool resting = app.update_state.with([](const UpdateState& s) {
    return std::holds_alternative<UpdateIdle>(s) || std::holds_alternative<UpdateUpToDate>(s) ||
           std::holds_alternative<UpdateFailed>(s);
  });
  if (resting) spawn_update_check(app);
}

void start_update_download(GuiApp& app, const UpdateAvailable& offer) {
  if (!app.runtime) return;
  app.update_state.set(UpdateDownloading{});
  boost::asio::co_spawn(app.runtime->executor(), stage_update(offer.version, offer.asset, app.update_state, app.repaint),
                        boost::asio::detached);
}

}  // namespace quarn::gui
