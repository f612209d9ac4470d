#include "gui/pages/start_page.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <imgui.h>

#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/app_icon.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/start_tips.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "gui/pages/transfer_role.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr float CARD_GAP = 20, CARD_MAX_WIDTH = 260, CARD_HEIGHT = 160;
constexpr Rgba RUNNING_GREEN{60, 180, 75, 255};
constexpr Rgba VPN_AMBER{230, 170, 0, 255};

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }
ImFont* body_font() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont(); }

Rgba weak_text() {
  const Palette& p = current_palette();
  auto mid = [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b) / 2); };
  return {mid(p.text.r, p.window_fill.r), mid(p.text.g, p.window_fill.g), mid(p.text.b, p.window_fill.b), 255};
}

struct StartCard {
  std::string_view glyph;
  std::string title;
  std::string caption;
  std::uint8_t target;
};

// The caption's lines within `width` pixels at `px`: at most `max_lines`, the last ending in "…"
// when the text goes on.
std::vector<std::string> wrap_lines(std::string_view text, float width, float px, std::size_t max_lines) {
  ImFont* font = body_font();
  auto fits = [&](const std::string& s) { return font->CalcTextSizeA(px, 1e9f, 0, s.c_str()).x <= width; };
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  bool cut = false;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    const std::string word(text.substr(i, end - i));
    const std::string tried = line.empty() ? word : line + " " + word;
    if (fits(tried) || line.empty()) {
      line = tried;
    } else {
      lines.push_back(line);
      line = word;
      if (lines.size() == max_lines) {
        cut = true;
        break;
      }
    }
    i = end + 1;
  }
  if (!cut && !line.empty()) lines.push_back(line);
  if (cut && !lines.empty()) {
    std::string& last = lines.back();
    while (!last.empty() && !fits(last + "\u2026")) {
      do last.pop_back();
      while (!last.empty() && (static_cast<unsigned char>(last.back()) & 0xC0) == 0x80);
      if (!last.empty()) last.pop_back();
    }
    last += "\u2026";
  }
  return lines;
}

void centred_text_at(ImDrawList* draw, std::string_view text, float px, float cx, float y, Rgba colour, ImFont* font) {
  const std::string s(text);
  const ImVec2 size = font->CalcTextSizeA(px, 1e9f, 0, s.c_str());
  draw->AddText(font, px, ImVec2(cx - size.x / 2, y), col(colour), s.c_str());
}

// One card; true when it was clicked.
bool start_card(GuiApp& app, const StartCard& card, float width) {
  const float s = pt_scale();
  ImGui::PushID(card.target);
  const bool clicked = ImGui::InvisibleButton("##start_card", ImVec2(width * s, CARD_HEIGHT * s));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  draw->AddRectFilled(min, max, col(hovered ? p.hovered.weak_bg_fill : p.window_fill), 8 * s);
  draw->AddRect(min, max, col(hovered ? p.hovered.bg_stroke.colour : p.window_stroke.colour), 8 * s, 0, 1.4f * s);
  const float cx = (min.x + max.x) / 2;
  ImFont* font = body_font();
  const float icon_px = 34 * s;
  const ImVec2 icon_size = font->CalcTextSizeA(icon_px, 1e9f, 0, std::string(card.glyph).c_str());
  centred_text_at(draw, card.glyph, icon_px, cx, min.y + 46 * s - icon_size.y / 2, p.text, font);
  centred_text_at(draw, card.title, 19 * s, cx, min.y + 86 * s - 19 * s * 0.6f, p.text, fonts().heading ? fonts().heading : font);
  float y = min.y + 104 * s;
  for (const std::string& line : wrap_lines(card.caption, (width - 28) * s, 13 * s, 3)) {
    centred_text_at(draw, line, 13 * s, cx, y, weak_text(), font);
    y += 13 * s * 1.2f;
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const std::string id = "start.card." + std::to_string(card.target);
  app.items.add_item({id, "", card.title, {min.x, min.y, max.x - min.x, max.y - min.y}, true});
  app.items.add_text(card.title);
  return clicked;
}

// One row of cards, centred; the clicked card's target into `clicked`.
void draw_start_cards(GuiApp& app, float card_width, std::span<const StartCard> cards, std::optional<std::uint8_t>& clicked) {
  const float s = pt_scale();
  const float spacing = ImGui::GetStyle().ItemSpacing.x / s;
  const float n = static_cast<float>(cards.size());
  const float used = n * card_width + (n - 1) * CARD_GAP;
  const float left = std::max(0.0f, (ImGui::GetContentRegionAvail().x / s - used) / 2);
  ImGui::Dummy(ImVec2(left * s, 0));
  for (std::size_t i = 0; i < cards.size(); ++i) {
    ImGui::SameLine(0, i == 0 ? 0 : std::max(0.0f, CARD_GAP - spacing) * s + spacing * s);
    if (start_card(app, cards[i], card_width) && !clicked) clicked = cards[i].target;
  }
}

void vpn_notice(GuiApp& app) {
  if (app.vpn_notice_dismissed) return;
  const std::optional<std::string> vpn = find_vpn_interface(app.interfaces);
  if (!vpn) return;
  bool dismissed = false;
  card_frame("vpn", [&] {
    ImGui::AlignTextToFramePadding();
    sized_text(app.items, icon_glyph(Icon::Warning), 15, VPN_AMBER);
    ImGui::SameLine();
    kit_label(app.items, translate_args("start.vpn_detected",
                                        "VPN detected ({name}) \u2014 transfers may be slower.", {{"name", *vpn}}));
    ImGui::SameLine();
    dismissed = kit_button(app.items, "start.vpn_dismiss", translate_or("common.dismiss", "Dismiss"));
    const std::string body = translate_or(
        "start.vpn_detected_body",
        "VPNs or Cloudflare WARP block direct device-to-device connections, so Quarn may fall back to a relay. For "
        "full speed, disconnect the VPN before transferring.");
    ImGui::TextWrapped("%s", body.c_str());
    app.items.add_text(body);
  });
  if (dismissed) app.vpn_notice_dismissed = true;
  space(10);
}

void title_row(GuiApp& app, const std::optional<KeptTexture>& icon) {
  const float s = pt_scale();
  const std::string title = translate_or("start.title", "Welcome to quarn");
  const float title_width = sized_text_width(title, 28, fonts().heading) / s;
  const float left = std::max(0.0f, (ImGui::GetContentRegionAvail().x / s - 36 - 12 - title_width) / 2);
  ImGui::Dummy(ImVec2(left * s, 36 * s));
  ImGui::SameLine(0, 0);
  if (icon) {
    ImGui::Image(reinterpret_cast<ImTextureID>(icon->id), ImVec2(36 * s, 36 * s));
  } else {
    ImGui::Dummy(ImVec2(36 * s, 36 * s));
  }
  ImGui::SameLine(0, 12 * s);
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + (36 * s - 28 * s * 1.17f) / 2);
  sized_text(app.items, title, 28, current_palette().text, fonts().heading);
}

void centred_label(GuiApp& app, const std::string& text) {
  const float width = ImGui::CalcTextSize(text.c_str()).x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2));
  kit_label(app.items, text);
}

}  // namespace

StartCardLayout start_card_layout(float w) {
  StartCardLayout out;
  if (w >= 640) {
    out.per_row = 3;
    out.card_width = (w - 2 * CARD_GAP) / 3;
  } else {
    out.per_row = std::clamp(static_cast<int>(std::floor((w + CARD_GAP) / 220)), 1, 3);
    out.card_width = (w - static_cast<float>(out.per_row - 1) * CARD_GAP) / static_cast<float>(out.per_row);
  }
  out.card_width = std::min(out.card_width, CARD_MAX_WIDTH);
  return out;
}

bool is_room_code_text(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  if (text.size() < 26 || text.size() > 120) return false;
  const bool base32 = std::ranges::all_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
  if (base32) return true;
  const bool letters = std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  const auto hyphens = std::ranges::count(text, '-');
  return letters && hyphens >= 11 && text.find("--") == std::string_view::npos && text.front() != '-' &&
         text.back() != '-';
}

bool looks_like_vpn(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  static constexpr std::string_view WORDS[] = {"vpn",      "warp",     "cloudflare", "wintun",  "wireguard", "tailscale",
                                               "nordlynx", "mullvad",  "openvpn",    "zerotier", "hamachi",  "hotspotshield"};
  for (std::string_view w : WORDS)
    if (name.find(w) != std::string::npos) return true;
  for (std::string_view prefix : {"wg", "utun", "tun", "tap"}) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

std::optional<std::string> find_vpn_interface(std::span<const NetInterface> interfaces) {
  for (const NetInterface& i : interfaces)
    if (looks_like_vpn(i.name)) return i.name;
  return std::nullopt;
}

void receive_from_clipboard(GuiApp& app, Frame& frame, bool transfer_active) {
  switch_page(app, PAGE_RECEIVE);
  if (transfer_active) return;
  app.room_code.clear();
  if (app.save_dir.empty()) return;
  const std::optional<std::string> text = frame.clipboard_text();
  if (!text || text->empty()) return;
  const std::string_view code = trim_white_space(*text);
  if (!is_room_code_text(code)) return;
  app.room_code = std::string(code);
  start_transfer_session(app);
}

void draw_running_row(GuiApp& app) {
  const float s = pt_scale();
  ImGui::AlignTextToFramePadding();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(11 * s, ImGui::GetFrameHeight()));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f * s, at.y + ImGui::GetFrameHeight() / 2), 4.5f * s,
                                              col(RUNNING_GREEN));
  ImGui::SameLine();
  kit_label(app.items, translate_or("start.session_running", "A transfer is already running"));
  ImGui::SameLine();
  if (running_strip_activity_button(app.items, app.show_activity, app.show_start, app.show_speedtest))
    app.show_contacts = false;
  const std::uint8_t page = app.transfer_page == PAGE_NONE ? app.page : app.transfer_page;
  if (page != PAGE_SEND && page != PAGE_RECEIVE) return;
  ImGui::SameLine();
  transfer_stop_button(app.items, transfer_role(app.transfer_page), transfer_role(app.page), app.stop_dialog_open);
}

void draw_start_page(GuiApp& app, Frame& frame, bool transfer_active, float scroll_height) {
  const float s = pt_scale();
  if (transfer_active) {
    card_frame("running", [&] { draw_running_row(app); });
    space(10);
  }
  vpn_notice(app);
  const std::optional<KeptTexture> icon = draw_app_icon(app, frame);
  space(std::max(6.0f, 0.05f * scroll_height / s));
  title_row(app, icon);
  centred_label(app, translate_or("start.tagline", "Fast, secure peer-to-peer and cloud file transfer at lightning speed"));
  space(20);

  const StartCard cards[] = {
      {"\u2B06", translate_or("lan.send", "Send"),
       translate_or("start.send_caption", "Share files or folders with a transfer code"), PAGE_SEND},
      {"\u2B07", translate_or("lan.receive", "Receive"), translate_or("start.receive_caption", "Have a code? Get your files"),
       PAGE_RECEIVE},
      {icon_glyph(Icon::Inbox), translate_or("request.title", "Request files"),
       translate_or("request.caption", "Let anyone send files straight into your qCloud"), PAGE_REQUESTS},
  };
  const float w = ImGui::GetContentRegionAvail().x / s;
  const StartCardLayout layout = start_card_layout(w);
  std::optional<std::uint8_t> clicked;
  for (std::size_t first = 0; first < std::size(cards); first += static_cast<std::size_t>(layout.per_row)) {
    // The rows stand 20 pt apart: the item spacing after the row and after this space count.
    if (first > 0) space(std::max(0.0f, CARD_GAP - 2 * ImGui::GetStyle().ItemSpacing.y / s));
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(layout.per_row), std::size(cards) - first);
    draw_start_cards(app, layout.card_width, std::span(cards).subspan(first, n), clicked);
  }
  if (clicked == PAGE_RECEIVE) {
    receive_from_clipboard(app, frame, transfer_active);
  } else if (clicked) {
    switch_page(app, *clicked);
  }

  space(10);
  centred_label(app, translate_or("start.drop_hint", "\u2026or drop files anywhere in this window to send them"));
  space(16);
  if (w >= 720) {
    const float column = (w - 28) / 2;
    ImGui::BeginGroup();
    card_frame("start-how", [&] { start_how_panel(app.items); }, 12, false, column);
    ImGui::EndGroup();
    ImGui::SameLine(0, 28 * s);
    ImGui::BeginGroup();
    card_frame("start-tips", [&] { start_tips_panel(app.items); }, 12, false, column);
    ImGui::EndGroup();
  } else {
    card_frame("start-how", [&] { start_how_panel(app.items); });
    space(12);
    card_frame("start-tips", [&] { start_tips_panel(app.items); });
  }
}

void draw_start_footer(GuiApp& app) {
  bool show = app.settings.show_start_page.value_or(true);
  if (ImGui::Checkbox((translate_or("start.show_at_startup", "Show this page at startup") + "##start.show_at_startup").c_str(),
                      &show))
    app.settings.show_start_page = show;
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  app.items.add_item({"start.show_at_startup", "start.show_at_startup",
                      translate_or("start.show_at_startup", "Show this page at startup"), {min.x, min.y, size.x, size.y}, true});
  ImGui::SameLine();
  ImGui::BeginChild("start-firewall-card", ImVec2(0, ImGui::GetFrameHeight()), false, ImGuiWindowFlags_NoScrollbar);
  firewall_start_card(app);
  ImGui::EndChild();
}

}  // namespace quarn::gui
