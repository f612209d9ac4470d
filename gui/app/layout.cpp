#include "gui/app/layout.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/pages/page_area.hpp"
#include "gui/pages/settings_page.hpp"
#include "gui/pages/sidebar.hpp"
#include "gui/pages/status_bar.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {
namespace {

constexpr const char* STATUS_BAR = "##status_bar";
constexpr const char* SIDEBAR = "##sidebar";
constexpr const char* PAGE_AREA = "##page_area";

float status_bar_height(const GuiApp& app) { return ImGui::GetFrameHeight() + 2 * Metrics::panel_margin * app.scale; }

float sidebar_width(const GuiApp& app) {
  return (app.sidebar_collapsed ? Metrics::sidebar_collapsed_width : Metrics::sidebar_width) * app.scale;
}

// The entries of selected_ifaces that name a usable, non-virtual interface that is up.
std::uint32_t selected_usable_count(const GuiApp& app) {
  std::uint32_t n = 0;
  for (const std::string& selected : *app.settings.selected_ifaces)
    for (const NetInterface& iface : app.interfaces)
      if (iface.up && iface.reachable && !iface.is_virtual && iface.ip.to_string() == selected) {
        ++n;
        break;
      }
  return n;
}

bool ctrl_pressed(int key) { return ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(key, false); }

}  // namespace

StatusSnapshot build_status_snapshot(const GuiApp& app, const SessionStatus& status) {
  StatusSnapshot s;
  s.state = status.state;
  s.sas = status.sas;
  s.route = status.route;
  s.relayed = status.relayed;
  s.lan = status.lan;
  s.transport = status.transport_kind;
  s.ipv6 = status.ipv6;
  s.links = status.links;
  const double rate = status.state == SESSION_CONNECTED ? app.rate_meter.rate_ewma : 0;
  const std::uint8_t side = app.transfer_page == PAGE_NONE ? app.page : app.transfer_page;
  (side == PAGE_RECEIVE ? s.down_rate : s.up_rate) = rate;
  if (!s.links.empty()) {
    s.link_count = static_cast<std::uint32_t>(s.links.size());
  } else if (app.settings.multiconnect.value_or(false) && app.settings.selected_ifaces &&
             !app.settings.selected_ifaces->empty()) {
    s.link_count = std::max<std::uint32_t>(1, selected_usable_count(app));
  }
  return s;
}

void draw_status_bar_panel(GuiApp& app, Frame& frame) {
  // The bar's snapshot is built under the lock from the session's record, which is never copied
  // whole: its offered files and receivers (thousands of rows) stay behind.
  app.status = app.transfer.with([&](const SessionStatus& s) {
    app.transfer_running = session_running(s.state);
    return build_status_snapshot(app, s);
  });
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float h = status_bar_height(app);
  const float m = Metrics::panel_margin * app.scale;
  begin_panel(STATUS_BAR, {0, display.y - h, display.x, h}, {current_palette().panel_fill, m, m});
  draw_status_bar(app.status, app, frame);
  end_panel();
}

void draw_sidebar_panel(GuiApp& app, Frame& frame) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float margin_x =
      (app.sidebar_collapsed ? Metrics::sidebar_collapsed_margin_x : Metrics::sidebar_margin_x) * app.scale;
  begin_panel(SIDEBAR, {0, 0, sidebar_width(app), display.y - status_bar_height(app)},
              {current_palette().panel_fill, margin_x, Metrics::sidebar_margin_y * app.scale});
  draw_sidebar(app, frame);
  end_panel();
}

void apply_shortcuts(GuiApp& app, Frame&) {
  // The first that holds acts; the rest wait for another frame. Ctrl+2 to Ctrl+4 are switch_page's
  // own rule: Receive keeps the code while a transfer runs and empties it otherwise.
  if (ctrl_pressed(GLFW_KEY_1)) return switch_page(app, PAGE_SEND);
  if (ctrl_pressed(GLFW_KEY_2)) return switch_page(app, PAGE_RECEIVE);
  if (ctrl_pressed(GLFW_KEY_3)) return switch_page(app, PAGE_CLOUD);
  if (ctrl_pressed(GLFW_KEY_4)) return switch_page(app, PAGE_CONNECTIONS);
  if (ctrl_pressed(GLFW_KEY_5)) return open_view(app, &GuiApp::show_activity);
  if (ctrl_pressed(GLFW_KEY_6)) return open_view(app, &GuiApp::show_speedtest);
  if (ctrl_pressed(GLFW_KEY_7)) return open_view(app, &GuiApp::show_contacts);
  if (ctrl_pressed(GLFW_KEY_8)) return switch_page(app, PAGE_REQUESTS);
  if (ctrl_pressed(GLFW_KEY_COMMA)) return open_view(app, &GuiApp::show_settings);
}

void apply_escape(GuiApp& app, Frame&) {
  const bool view_open =
      app.show_settings || app.show_activity || app.show_start || app.show_speedtest || app.show_contacts;
  if (app.dialog_in_front || !view_open) return;
  // An open logo crop takes Escape as its Cancel.
  if (app.show_settings && app.settings_section == SECTION_BRANDING && app.brand.crop) return;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) close_views(app);
}

void draw_page_area_panel(GuiApp& app, Frame& frame) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float x = sidebar_width(app);
  begin_panel(PAGE_AREA, {x, 0, display.x - x, display.y - status_bar_height(app)},
              {current_palette().panel_fill, Metrics::window_margin * app.scale, Metrics::window_margin * app.scale});
  draw_page_area(app, frame, app.transfer_running);
  end_panel();
}

void decide_repaint(GuiApp& app, Frame&) {
  const bool firewall_busy = app.firewall_state.with([](const FirewallState& f) { return !f.checked || f.adding; });
  bool hashing = false;
  if (app.send_catalog) {
    // Read in place under the catalog's own lock: a long send list is not copied every frame.
    std::lock_guard lock(app.send_catalog->entries_mutex);
    hashing = std::ranges::any_of(app.send_catalog->catalog_entries, [](const CatalogEntry& e) {
      const auto* pending = std::get_if<PendingEntry>(&e);
      return pending && pending->error.empty();
    });
  }
  if (app.transfer_running || firewall_busy || hashing) app.repaint.request_after(BUSY_REPAINT);
  // A popup or tooltip kept hidden this frame (measuring itself on its first frame) shows only in
  // the next one: an idle window would otherwise show it, and take clicks where it is drawn, only
  // when the next event comes.
  for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (window->Active && window->Hidden && (window->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip))) {
      app.repaint.request();
      break;
    }
  }
}

}  // namespace quarn::gui
