#include "gui/app/account_views.hpp"

#include <utility>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/storage/storage_view.hpp"

namespace quarn::gui {

void init_storage_view(GuiApp& app, const std::string& downloads) { *app.storage = init_storage_view(downloads); }
void stop_cloud_work(GuiApp&) {}
void init_cloud_view(GuiApp& app, const std::string& downloads) {
  app.cloud = CloudTab{};
  app.cloud.download_dir = downloads;
}

void cloud_pending_cancelled(CloudTab& tab) {
  tab.selection.clear();
  tab.anchor.reset();
  tab.rename_row.reset();
  tab.rename_text.clear();
  const bool dropped = std::exchange(tab.delete_confirm, std::nullopt).has_value();
  if (!dropped) return;
  if (tab.focus_request >= 2 && tab.focus_request <= 4) tab.focus_request = CLOUD_FOCUS_NONE;
  tab.notice = translate_or("cloud.pending_cancelled", "Pending action cancelled — the folder changed.");
}

void reload_cloud_listing(GuiApp&) {}
void init_requests_view(GuiApp&) {}
// No conversation crosses accounts; the tag state itself is reset by the frame's tag upkeep.
void reset_contacts_view(GuiApp& app) { app.chat = ChatState{}; }
void load_chat_prefs(GuiApp&) {}
void init_speedtest_view(GuiApp&) {}

}  // namespace quarn::gui
