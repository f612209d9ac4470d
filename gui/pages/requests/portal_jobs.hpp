#pragma once
// The requests page's portal jobs. A starter runs on the frame: it reads what it needs from the
// page, sets the page's flags and starts its job on the application's runtime without keeping a
// handle. The job makes one hub call, sends exactly one PortalMsg and asks for a frame; no job
// retries, and one whose page is gone ends without a trace.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "gui/state/request_tab.hpp"

namespace quarn::gui {

// Where a job's one message goes, and the frame it asks for after sending it.
struct JobEnds {
  PortalSender tx;
  RepaintHandle repaint;
  void send(PortalMsg m) const;
};
JobEnds job_ends(RequestTab& tab, GuiApp& app);
// The job on the application's runtime, no handle kept.
void spawn_request_job(GuiApp& app, boost::asio::awaitable<void> job);

// A copy of the page's client for `signal_url`, built on first use and again for another address,
// with the window's `cipher`; copies share its HTTP client.
quarn::cloud::CloudClient request_client(RequestTab& tab, const std::string& signal_url, const CipherPolicy& cipher);

// Guarded by `status_loading` and `portals_loading`.
void load_status_job(RequestTab& tab, GuiApp& app);
void load_portals_job(RequestTab& tab, GuiApp& app);
// The dialog's create (new mode) and save (edit mode); a save with nothing to send closes the
// dialog and starts nothing.
void create_portal_job(RequestTab& tab, GuiApp& app);
void save_portal_job(RequestTab& tab, GuiApp& app);
void set_portal_enabled_job(RequestTab& tab, GuiApp& app, std::string token, bool enabled);
void delete_portal_job(RequestTab& tab, GuiApp& app, std::string token);
void duplicate_portal_job(RequestTab& tab, GuiApp& app, std::string token);
// Only while the picker is open: it moves to `path` and lists it.
void list_folders_job(RequestTab& tab, GuiApp& app, std::string path);

}  // namespace quarn::gui
