#include "gui/app/account_views.hpp"

#include <utility>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/tags/chat_logic.hpp"

namespace quarn::gui {

void init_storage_view(GuiApp& app, const std::string& downloads) { *app.storage = init_storage_view(downloads); }
// The old account's tasks are told to stop; their answers go to a channel that is gone by then.
void stop_cloud_work(GuiApp& app) {
  for (const TransferSlot& slot : app.cloud.transfers) {
    if (slot.cancel_flag) slot.cancel_flag->store(true);
    slot.task.abort();
  }
  if (app.cloud.speedtest_task) app.cloud.speedtest_task->abort();
}
void init_cloud_view(GuiApp& app, const std::string& downloads) { app.cloud = CloudTab(downloads); }

void cloud_pending_cancelled(CloudTab& tab) {
  tab.selection.clear();
  tab.anchor.reset();
  tab.rename_row.reset();
  tab.rename_text.clear();
  const bool held_delete = std::exchange(tab.delete_confirm, std::nullopt).has_value();
  const bool held_overwrite = std::exchange(tab.overwrite, std::nullopt).has_value();
  const bool held_download = std::exchange(tab.download_conflict, std::nullopt).has_value();
  const bool dropped = held_delete || held_overwrite || held_download;
  if (!dropped) return;
  if (tab.focus_request >= 2 && tab.focus_request <= 4) tab.focus_request = CLOUD_FOCUS_NONE;
  tab.notice = translate_or("cloud.pending_cancelled", "Pending action cancelled — the folder changed.");
}

void reload_cloud_listing(GuiApp& app) { reload_listing(app.cloud, app); }
void init_requests_view(GuiApp& app) { app.requests = RequestTab(); }
// No conversation crosses accounts; the tag state itself is reset by the frame's tag upkeep.
void reset_contacts_view(GuiApp& app) { app.chat = ChatState{}; }
void load_chat_prefs(GuiApp& app) { load_chat_prefs(app.chat); }
void init_speedtest_view(GuiApp& app) {
  // The shared records live as long as the application: a run of the old account may still write them.
  app.speedtest_selected.reset();
  app.speedtest_custom_server = false;
  app.speedtest_ifaces.clear();
  app.speedtest_filter.clear();
  app.speedtest_filter_transport = 0;
  app.speedtest_sort_column = 0;
  app.speedtest_sort_descending = true;
  app.speedtest_search = {};
}

}  // namespace quarn::gui
