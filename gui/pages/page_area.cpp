#include "gui/pages/page_area.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/app/view_helpers.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/action_row.hpp"
#include "gui/pages/activity.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/speedtest_pieces.hpp"
#include "gui/pages/sign_in_job.hpp"
#include "gui/pages/start_page.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/pages/transfer_tab.hpp"
#include "gui/widgets/controls.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto VIEW_BUSY_REPAINT = 120ms;

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// Scroll-bar states of the start area, kept in the panel's storage from one frame to the next:
// ImGui 1.86 has no floating bars, so the look follows the last frame's pointer.
enum ScrollHover : int { AT_REST = 0, OVER_AREA = 1, ON_BAR = 2 };

void push_start_scroll_style(int hover) {
  static constexpr float BG[] = {0, 0.4f, 0.7f}, GRAB[] = {0, 0.6f, 1.0f};
  const float s = pt_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4 * s, 0));
  const Palette& p = current_palette();
  auto colour = [](Rgba c, float alpha) {
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
  };
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, colour(p.extreme_bg, BG[hover]));
  for (ImGuiCol c : {ImGuiCol_ScrollbarGrab, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive})
    ImGui::PushStyleColor(c, colour(p.inactive.bg_fill, GRAB[hover]));
}

void pop_start_scroll_style() {
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(3);
}

void draw_start_area(GuiApp& app, Frame& frame, bool transfer_running) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float scroll_height =
      std::max(0.0f, ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeight() - style.ItemSpacing.y);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID hover_key = ImGui::GetID("start-scroll-hover");
  const int hover = std::clamp(storage->GetInt(hover_key, AT_REST), 0, 2);
  push_start_scroll_style(hover);
  ImGui::BeginChild("start-scroll", ImVec2(0, scroll_height), false);
  draw_start_page(app, frame, transfer_running, scroll_height);
  ImGuiWindow* area = ImGui::GetCurrentWindow();
  const ImGuiID bar = ImGui::GetWindowScrollbarID(area, ImGuiAxis_Y);
  const bool on_bar = area->ScrollbarY && (ImGui::GetActiveID() == bar || ImGui::GetHoveredID() == bar);
  // ImGui decides the bar from the last frame's content, so the frame after a resize that adds or
  // drops it lays the page out again: ask for that frame.
  const ImGuiID bar_key = ImGui::GetID("start-scroll-bar");
  if (storage->GetBool(bar_key, area->ScrollbarY) != area->ScrollbarY) app.repaint.request();
  storage->SetBool(bar_key, area->ScrollbarY);
  ImGui::EndChild();
  const bool over = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  pop_start_scroll_style();
  storage->SetInt(hover_key, on_bar ? ON_BAR : over ? OVER_AREA : AT_REST);
  draw_start_footer(app);
}

bool signed_in(const GuiApp& app) {
  return app.sign_in.with([](const SignInState& s) { return s.account_id.has_value(); });
}

void apply(GuiApp& app, const ViewRequests& asked) {
  if (asked.sign_in) spawn_sign_in(app);
  for (const std::string& folder : asked.open_cloud_folders) {
    switch_page(app, PAGE_CLOUD);
    open_cloud_folder(app, folder);
  }
}

// The page's banners in their own scroll area of at most 200 pt, as tall as they were last frame
// (200 pt the first time).
void draw_banners(GuiApp& app, const char* name) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(name);
  const float most = 200 * pt_scale();
  const float height = std::clamp(storage->GetFloat(key, most), 1.0f, most);
  ImGui::BeginChild(name, ImVec2(0, height), false);
  update_download_url(app);
  notice_frame(app);
  const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  const float want = std::clamp(content, 1.0f, most);
  if (std::abs(want - height) > 0.5f) app.repaint.request();
  storage->SetFloat(key, want);
}

void draw_speedtest_frame(GuiApp& app) {
  if (speedtest_running(app) || benchmark_running(app)) app.repaint.request_after(VIEW_BUSY_REPAINT);
  std::optional<std::uint8_t> tab;
  speedtest_tabs(app.items, app.speedtest_hardware_tab, tab);
  if (tab) app.speedtest_hardware_tab = *tab == 1;
  space(6);
  ImGui::Separator();
  space(6);
  if (app.speedtest_hardware_tab) {
    space(8);
    card_frame("bench", [&] { draw_benchmark_view(app); });
    return;
  }
  // The tab scrolls: the previous runs sit below the result card.
  ImGui::BeginChild("speedtest-scroll", ImVec2(0, 0), false);
  draw_speedtest_controls(app);
  space(8);
  card_frame("history", [&] { draw_speedtest_history(app); });
  ImGui::EndChild();
}

void draw_settings_frame(GuiApp& app) {
  const float s = pt_scale();
  ImGui::BeginChild("settings-sections", ImVec2(176 * s, 0), false);
  draw_settings_sections(app);
  ImGui::EndChild();
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const Rgba line = current_palette().window_stroke.colour;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y), ImVec2(at.x, at.y + ImGui::GetContentRegionAvail().y),
                                      IM_COL32(line.r, line.g, line.b, line.a));
  ImGui::Dummy(ImVec2(1, 0));
  ImGui::SameLine();
  ImGui::BeginChild("settings-body", ImVec2(0, 0), false);
  draw_settings_body(app);
  ImGui::EndChild();
}

}  // namespace

// The view itself, below draw_page_area.
static void draw_view(GuiApp& app, Frame& frame, bool transfer_running);

void draw_tab_heading(GuiApp& app, Frame& frame, bool transfer_running) {
  space(4);
  if (transfer_running && app.transfer_page != PAGE_NONE && app.transfer_page != app.page) {
    page_heading(app.items, page_title(app));
  } else {
    transfer_action_row(app, frame, transfer_running);
  }
  space(10);
}

void draw_page_area(GuiApp& app, Frame& frame, bool transfer_running) {
  const SelectionMark before = selection_mark(app);
  draw_view(app, frame, transfer_running);
  if (selection_mark(app) != before) app.repaint.request();
}

static void draw_view(GuiApp& app, Frame& frame, bool transfer_running) {
  firewall_strip(app);
  if (app.show_start) return draw_start_area(app, frame, transfer_running);

  const bool covered = app.show_settings || app.show_activity || app.show_speedtest || app.show_contacts;
  if (covered || app.page == PAGE_CLOUD || app.page == PAGE_REQUESTS) {
    space(4);
    page_heading(app.items, page_title(app));
    space(10);
  } else if (app.page == PAGE_SEND || app.page == PAGE_RECEIVE) {
    draw_tab_heading(app, frame, transfer_running);
  }

  if (app.show_settings) return draw_settings_frame(app);
  if (app.show_activity) {
    ImGui::BeginChild("activity-scroll", ImVec2(0, 0), false);
    draw_activity_page(app, frame);
    ImGui::EndChild();
    return;
  }
  if (app.show_speedtest) return draw_speedtest_frame(app);
  if (app.show_contacts) return draw_chat_gate(app);
  if (app.page == PAGE_CLOUD) {
    draw_banners(app, "cloud-banners");
    return apply(app, draw_cloud_view(app, signed_in(app)));
  }
  if (app.page == PAGE_REQUESTS) {
    draw_banners(app, "request-banners");
    return apply(app, draw_requests_view(app, frame, signed_in(app)));
  }
  ImGui::BeginChild("page-scroll", ImVec2(0, 0), false);
  draw_transfer_tab(app, frame, transfer_running);
  ImGui::EndChild();
}

}  // namespace quarn::gui
