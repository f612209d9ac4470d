#include "gui/app/account_views.hpp"

namespace quarn::gui {

void init_storage_view(GuiApp&, const std::string&) {}
void stop_cloud_work(GuiApp&) {}
void init_cloud_view(GuiApp&, const std::string&) {}
void init_requests_view(GuiApp&) {}
// No conversation crosses accounts; the tag state itself is reset by the frame's tag upkeep.
void reset_contacts_view(GuiApp& app) { app.chat = ChatState{}; }
void load_chat_prefs(GuiApp&) {}
void init_speedtest_view(GuiApp&) {}

FirewallState read_firewall_state() { return FirewallState{.known = true}; }

}  // namespace quarn::gui
