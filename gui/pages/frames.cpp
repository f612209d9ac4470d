#include "gui/pages/frames.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <imgui.h>

#include "core/clock.hpp"
#include "gui/app/firewall_worker.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/main_pieces.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto FIREWALL_MESSAGE_LIFE = 5s;
constexpr auto FIREWALL_MESSAGE_REPAINT = 1s;
constexpr Rgba AMBER{220, 160, 40, 255};

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

}  // namespace

float pt_scale() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f; }

KitRect card_frame(std::string_view id, const std::function<void()>& body, float margin_pt, bool second_fill,
                   float width_pt, std::optional<Rgba> fill) {
  const float s = pt_scale();
  const float margin = margin_pt * s;
  const float width = width_pt > 0 ? width_pt * s : ImGui::GetContentRegionAvail().x;
  const Palette& p = current_palette();
  ImGui::PushID(std::string(id).c_str());
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const ImVec2 end(start.x + std::max(width, ImGui::GetItemRectSize().x + 2 * margin), ImGui::GetItemRectMax().y + margin);
  draw->ChannelsSetCurrent(0);
  // The shadow: black at alpha 14 blurred over 5 pt, 1 pt down, as rings of falling alpha around
  // the card. Rings, not filled layers: the card's fill covers the inside, and software GL pays for
  // every blended pixel.
  const float blur = 5 * s, rounding = 8 * s;
  for (int i = 1; i <= 4; ++i) {
    const float grow = blur * (static_cast<float>(i) - 0.5f) / 4;
    draw->AddRect(ImVec2(start.x - grow, start.y + s - grow), ImVec2(end.x + grow, end.y + s + grow),
                  IM_COL32(0, 0, 0, 14 * (5 - i) / 4), rounding + grow, 0, blur / 4);
  }
  draw->AddRectFilled(start, end, col(fill ? *fill : second_fill ? p.faint_bg : p.window_fill), rounding);
  draw->AddRect(start, end, col(p.window_stroke.colour), rounding, 0, p.window_stroke.width * s);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
  ImGui::PopID();
  return {start.x, start.y, end.x - start.x, end.y - start.y};
}

float sized_text_width(std::string_view text, float size_pt, ImFont* font) {
  if (!font) font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
  return font->CalcTextSizeA(size_pt * pt_scale(), 1e9f, 0, text.data(), text.data() + text.size()).x;
}

void sized_text(ItemTable& items, std::string_view text, float size_pt, Rgba colour, ImFont* font) {
  if (!font) font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
  const float px = size_pt * pt_scale();
  const ImVec2 size = font->CalcTextSizeA(px, 1e9f, 0, text.data(), text.data() + text.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImGui::GetWindowDrawList()->AddText(font, px, at, col(colour), text.data(), text.data() + text.size());
  items.add_text(std::string(text));
}

void page_heading(ItemTable& items, std::string_view text) {
  sized_text(items, text, 26, current_palette().text, fonts().heading);
}

void notice_frame(GuiApp& app) {
  if (app.notices.empty()) return;
  bool dismissed = false;
  card_frame(
      "notices",
      [&] { dismissed = notice_frame_body(app.items, AMBER, app.notices); },
      6, true);
  space(4);
  if (dismissed) app.notices.clear();
}

void firewall_strip(GuiApp& app) {
  struct Copy {
    bool adding = false;
    bool prompt_due = false;
    std::string message;
    bool expired = false;
  };
  const auto now = app_clock().mono_now();
  const Copy c = app.firewall_state.with([&](FirewallState& f) {
    Copy out;
    out.adding = f.adding;
    out.prompt_due = f.checked && f.firewall_on && !f.rule_present && !f.adding && !f.prompt_dismissed;
    out.message = f.message.value_or("");
    if (!out.adding && !out.prompt_due && f.message && f.add_result_at && now - *f.add_result_at > FIREWALL_MESSAGE_LIFE) {
      f.message.reset();
      f.add_result_at.reset();
      out.expired = true;
    }
    return out;
  });
  if (c.adding) {
    spinner(14, &app.repaint);
    ImGui::SameLine();
    kit_label(app.items, translate_or("firewall.adding", "Adding firewall exception\u2026 approve the UAC prompt."));
    space(6);
  } else if (c.prompt_due) {
    ImGui::AlignTextToFramePadding();
    kit_label(app.items,
              translate_or("firewall.prompt", "\u26A0 Windows Firewall is on \u2014 allow quarn to receive connections?"));
    ImGui::SameLine();
    const bool add = kit_button(app.items, "firewall.add_button", translate_or("firewall.add_button", "Add exception"));
    ImGui::SameLine();
    const bool dismiss = kit_button(app.items, "firewall.dismiss", translate_or("common.dismiss", "Dismiss"));
    space(6);
    if (add) spawn_add_firewall_rule(app);
    if (dismiss) app.firewall_state.with([](FirewallState& f) { f.prompt_dismissed = true; });
  } else if (!c.message.empty() && !c.expired) {
    kit_label(app.items, c.message);
    space(6);
    app.repaint.request_after(FIREWALL_MESSAGE_REPAINT);
  }
}

Rgba toast_text_colour(Rgba text, float opacity) {
  const float o = std::clamp(opacity, 0.0f, 1.0f);
  auto scale = [o](std::uint8_t c) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(static_cast<float>(c) * o + 0.5f), 0.0f, 255.0f));
  };
  return {scale(text.r), scale(text.g), scale(text.b), scale(text.a)};
}

}  // namespace quarn::gui
