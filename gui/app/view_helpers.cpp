#include "gui/app/view_helpers.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "agent/lan/lan_discovery.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/connection.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/security/texts.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {
namespace {

constexpr Rgba BANNER_FILL{48, 22, 22, 255};
constexpr Rgba BANNER_STROKE{200, 70, 70, 255};
constexpr float BANNER_GAP = 4;
constexpr float BANNER_MARGIN = 6;
constexpr Rgba BANNER_TITLE{255, 255, 255, 255};
constexpr Rgba BANNER_TEXT{222, 200, 200, 255};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool browser_link_allowed(std::string_view url) {
  const std::string u = lower_ascii(url);
  if (u.starts_with("https://")) return u.size() > 8;
  if (!u.starts_with("http://")) return false;
  std::string_view rest = std::string_view(u).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;  // no user part to disguise the host
  std::string_view host = rest;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

void multiconnect_setting_row(GuiApp& app) {
  bool on = app.settings.multiconnect.value_or(false);
  const SwitchResponse r = toggle_switch(app.items, "settings.multiconnect", on, &app.repaint);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", translate("settings.multiconnect_tip").c_str());
  ImGui::SameLine();
  kit_label(app.items, translate_or("settings.multiconnect", "Multiconnect — bond multiple links"));
  if (r.changed) {
    app.settings.multiconnect = on;
    if (on && app.settings.transport.value_or("auto") == "auto") app.settings.transport = "quic";
  }
  if (!on) return;
  // The addresses to bond, one level in.
  ImGui::PushID("mc-ifaces");
  ImGui::Indent();
  std::vector<std::string> chosen = app.settings.selected_ifaces.value_or(std::vector<std::string>{});
  if (bond_interface_list(app.items, chosen, app.interfaces)) app.settings.selected_ifaces = std::move(chosen);
  ImGui::Unindent();
  ImGui::PopID();
}

void update_required_title_row(ItemTable& items, Rgba accent, const std::string& download_url) {
  const float scale = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15 : 1;
  // The no-entry sign, painted: DejaVu Sans has no U+26D4.
  const float size = ImGui::GetTextLineHeight();
  // The row ends where the banner's inner margin begins (the region available reaches the banner's
  // outer edge).
  const float row_end = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - 2 * BANNER_MARGIN * scale;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 centre(at.x + size / 2, at.y + size / 2);
  draw->AddCircleFilled(centre, size * 0.45f, IM_COL32(accent.r, accent.g, accent.b, accent.a));
  draw->AddRectFilled(ImVec2(centre.x - size * 0.27f, centre.y - size * 0.08f),
                      ImVec2(centre.x + size * 0.27f, centre.y + size * 0.08f), IM_COL32(255, 255, 255, 255));
  ImGui::Dummy(ImVec2(size, size));
  ImGui::SameLine();
  // The banner's fill is dark in both palettes, so its texts are light in both.
  coloured_label(items, translate_or("update.required_title", "Update required"), BANNER_TITLE);
  const std::string action = translate_or("update.required_action", "Download update");
  const ImGuiStyle& style = ImGui::GetStyle();
  const float button = ImGui::CalcTextSize(action.c_str()).x + style.FramePadding.x * 2;
  const float right = row_end - button;
  ImGui::SameLine(std::max(right, ImGui::GetCursorPosX() + 8 * scale));
  if (kit_button(items, "update.required_action", action)) open_link(download_url);
}

void update_required_body(ItemTable& items, Rgba accent, const std::string& download_url, const SignalError& refusal) {
  update_required_title_row(items, accent, download_url);
  std::string text = refusal.message;
  if (text.empty()) {
    const std::string min = refusal.min_app.empty() ? translate("update.required_latest") : refusal.min_app;
    const std::pair<std::string_view, std::string_view> args[] = {{"min", min}};
    text = fill_placeholders(translate("update.required"), args);
  }
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(BANNER_TEXT.r, BANNER_TEXT.g, BANNER_TEXT.b, BANNER_TEXT.a));
  wrapped_text(items, text);
  ImGui::PopStyleColor();
}

void update_download_url(GuiApp& app) {
  const auto notice = upgrade_notice();
  if (!notice) return;
  const std::string url = notice->update_url.empty() ? std::string(lan_download_page()) : notice->update_url;
  card("update-banner", CardLook{BANNER_FILL, BANNER_STROKE, 8, BANNER_MARGIN, 0},
       [&] { update_required_body(app.items, BANNER_STROKE, url, *notice); });
  ImGui::Dummy(ImVec2(0, BANNER_GAP * (ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15 : 1)));
}

}  // namespace quarn::gui
