#pragma once
// The cloud view's one hub client, cached per signalling address, and the two refreshes nearly
// every operation ends with. Tasks run on the application's runtime, own copies of what they use
// and answer with exactly one message on the view's channel, then ask for a frame.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/app/repaint.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "gui/state/cloud_tab.hpp"

namespace quarn::gui {

// The lane `http_mode` names; the unset mode is HTTP/1.1.
quarn::cloud::CloudHttpMode cloud_lane(std::uint8_t http_mode);

// A copy of the cached client for `signal_url`: built on first use and again for another address
// (then `client_base_url` is the address and `needs_reload` is set); the QUIC-upload switch copied
// in with the window's `cipher`; a new lane (a fresh HTTP client, the protocol slot emptied) when the
// view's mode differs.
quarn::cloud::CloudClient cloud_client_for(CloudTab& tab, const std::string& signal_url, const CipherPolicy& cipher);

// The listing of `cwd` as a task: `listing_busy` set, the request numbered. Nothing keeps the
// task; a later reload does not stop an earlier one, and only the newest answer is applied.
void reload_listing(CloudTab& tab, GuiApp& app);
// The account's status as a task; no busy flag is set here.
void refresh_status(CloudTab& tab, GuiApp& app);

// The tasks themselves: one message each, then a frame asked for.
boost::asio::awaitable<void> listing_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client,
                                          std::string folder, std::uint64_t seq);
boost::asio::awaitable<void> status_task(CloudSender tx, RepaintHandle repaint, quarn::cloud::CloudClient client);

// Runs `task` on the application's runtime without keeping a handle.
void spawn_cloud_task(GuiApp& app, boost::asio::awaitable<void> task);

}  // namespace quarn::gui
