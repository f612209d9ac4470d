/*
 * Keeps the cloud view's hub client in step with the tab's settings and runs the listing and
 * status requests with copies of it. Each refresh spawns a detached coroutine that awaits the hub,
 * pushes the result into `tab.tx` and then asks for a frame. Callers go through `cloud_client_for`
 * each time, since that is where changed settings reach the client.
 */
#include "gui/pages/cloud/cloud_client.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cloud/files.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;
using quarn::cloud::CloudHttpMode;

// Any value other than 0 and 1 takes the default, so 2 and 255 both give HTTP/1.1.
CloudHttpMode cloud_lane(std::uint8_t http_mode) {
  switch (http_mode) {
    case 0:
      return CloudHttpMode::Auto;
    case 1:
      return CloudHttpMode::H2Adaptive;
    default:
      return CloudHttpMode::Http1;
  }
}

CloudClient cloud_client_for(CloudTab& tab, const std::string& signal_url, const CipherPolicy& cipher) {
  if (!tab.client || tab.client_base_url != signal_url) {
    // The old client's HTTP client and slot go with its last copy.
    tab.client = quarn::cloud::new_cloud_client(signal_url, tab.lane_options);
    tab.client_base_url = signal_url;
    tab.needs_reload = 1;
  }
  // Set on every call and not just when the client is built, so a switch changed since then
  // reaches the next task.
  tab.client->quic = tab.quic_uploads;
  tab.client->cipher = cipher;
  quarn::cloud::set_http_mode(*tab.client, cloud_lane(tab.http_mode));
  return *tab.client;
}

void spawn_cloud_task(GuiApp& app, asio::awaitable<void> task) {
  asio::co_spawn(app.runtime->executor(), std::move(task), asio::detached);
}

void reload_listing(CloudTab& tab, GuiApp& app) {
  tab.listing_busy = true;
  // Two quick reloads carry, say, 5 and 6. The answer brings its number back, so a late 5 can be
  // told from the 6.
  const std::uint64_t seq = ++tab.listing_seq;
  spawn_cloud_task(app, listing_task(tab.tx, app.repaint, cloud_client_for(tab, app.signal_url, window_cipher_policy(app)), tab.cwd, seq));
}

void refresh_status(CloudTab& tab, GuiApp& app) {
  spawn_cloud_task(app, status_task(tab.tx, app.repaint, cloud_client_for(tab, app.signal_url, window_cipher_policy(app))));
}

asio::awaitable<void> listing_task(CloudSender tx, RepaintHandle repaint, CloudClient client, std::string folder,
                                   std::uint64_t seq) {
  auto listing = quarn::cloud::cloud_list(client, folder);
  auto result = co_await std::move(listing);
  // `folder` is moved only now, as the listing call may read it until the await has finished.
  tx.push(msg::Listing{std::move(folder), seq, std::move(result)});
  repaint.request();
}

asio::awaitable<void> status_task(CloudSender tx, RepaintHandle repaint, CloudClient client) {
  auto asking = quarn::cloud::cloud_status(client);
  auto result = co_await std::move(asking);
  tx.push(msg::Status{std::move(result)});
  repaint.request();
}

}  // namespace quarn::gui
