#pragma once
// The per-account view states, each built by the view that owns it: once at construction and
// again, in this order, when the signed-in account changes. A view not built yet has an empty entry
// here that its owner fills.

#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/state/app_records.hpp"

namespace quarn::gui {

// The storage connections' view with its download folder.
void init_storage_view(GuiApp& app, const std::string& downloads);
// Cancels the old account's queued and running cloud work (flags only, never waits) and clears
// the cloud view's dialog, selection and progress.
void stop_cloud_work(GuiApp& app);
void init_cloud_view(GuiApp& app, const std::string& downloads);
// Before the shown folder changes: the selection and the rename strip go, and the confirmations
// that name the old folder's rows are dropped, said in the notice when there was one.
void cloud_pending_cancelled(CloudTab& tab);
// Lists the view's current folder from the hub as a task of its own.
void reload_cloud_listing(GuiApp& app);
void init_requests_view(GuiApp& app);
// A fresh message channel and empty lists for the contacts view.
void reset_contacts_view(GuiApp& app);
// The active account's chat preferences.
void load_chat_prefs(GuiApp& app);
// The speed-test page's state; the hardware tab flag stays as it is.
void init_speedtest_view(GuiApp& app);

}  // namespace quarn::gui
