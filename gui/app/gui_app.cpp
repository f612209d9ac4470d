#include "gui/app/gui_app.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <imgui.h>

#include "core/auth/sign_in.hpp"
#include "gui/app/app_state.hpp"
#include "gui/app/settings_write.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/account_watch.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

GuiApp::GuiApp()
    : progress(std::make_shared<ProgressMeter>()),
      send_catalog(new_shared_catalog()),
      storage(std::make_unique<StorageView>()),
      runtime(std::make_unique<Runtime>(0)) {}

GuiApp::~GuiApp() {
  // Tasks still running hold only the cells they were given; stop them before the record goes.
  // The cached tag client and the subscription's handle hold parts of the runtime's (connections,
  // a strand): they go while it still runs.
  tag_view.cached_client.reset();
  // The cloud view's cached client holds pooled connections of the runtime's context too.
  cloud.client.reset();
  // So do the requests view's and the branding section's.
  requests.client.reset();
  brand.client.reset();
  if (tag_view.subscription) tag_view.subscription->abort();
  tag_view.subscription.reset();
  // The open storage client's connections belong to the runtime as well.
  storage.reset();
  // Nothing may start a task on the runtime once it goes.
  auth::set_sign_in_refused_listener({});
  if (runtime) {
    runtime->stop();
    runtime->join();
    // The session's record may still hold its QUIC connection, whose timers belong to the
    // runtime's context: it goes while that context still exists.
    transfer.with([](SessionStatus& s) { s.connection.reset(); });
    // The cloud view's task handles hold strands of the runtime's context: they go before it.
    cloud.speedtest_task.reset();
    cloud.transfers.clear();
    runtime.reset();
  }
}

std::unique_ptr<GuiApp> create_app(const AppStart& start) {
  const float scale = start.content_scale >= 0.1f ? start.content_scale : 1.0f;
  load_fonts(scale);
  apply_base_style(ImGui::GetStyle(), scale);
  auto app = std::make_unique<GuiApp>();
  app->scale = scale;
  // Before the state's first refresh, so its refusal is heard too.
  watch_refused_sign_ins(app->runtime->executor(), app->repaint, app->sign_in, app->profile_key_fetch);
  construct_app_state(*app);
  // The first frame's palette step writes the palette; until then the style holds the light one.
  write_palette(palette_for(app->dark_palette), ImGui::GetStyle(), scale);
  // The watcher holds only the cells it fills and the repaint handle; it ends with the runtime.
  auto watcher = watch_account(app->repaint, app->sign_in, app->profile_key_fetch);
  boost::asio::co_spawn(app->runtime->executor(), std::move(watcher), boost::asio::detached);
  return app;
}

void open_receive(GuiApp& app, std::string code) {
  switch_page(app, PAGE_RECEIVE);
  app.room_code = std::move(code);
}

void open_send(GuiApp& app, std::vector<std::string> paths) {
  switch_page(app, PAGE_SEND);
  scan_send_catalog(app, std::move(paths));
}

void exit_notice(GuiApp& app) {
  app.bench_stop->store(true);
  save_gui_settings(app);
}

std::array<float, 4> clear_colour(const GuiApp& app) {
  const Rgba fill = palette_for(app.dark_palette).panel_fill;
  return {srgb_to_linear(fill.r), srgb_to_linear(fill.g), srgb_to_linear(fill.b), fill.a / 255.0f};
}

TransferCounts transfer_counts(const GuiApp& app) {
  return app.transfer.with([](const SessionStatus& s) { return s.counts; });
}

bool transfer_active(const GuiApp& app) {
  return app.transfer.with([](const SessionStatus& s) { return session_running(s.state); });
}

}  // namespace quarn::gui
