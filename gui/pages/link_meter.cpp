#include "gui/pages/link_meter.hpp"

#include <algorithm>
#include <cfloat>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/app/view_helpers.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_bar.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"

namespace quarn::gui {
namespace {

constexpr const char* PANEL_WINDOW = "##mc_panel";
constexpr float TRIANGLE_W = 10, TRIANGLE_H = 13;
constexpr float BADGE_SIDE = 16, BADGE_RADIUS = 8, BADGE_TEXT_PT = 11;
constexpr float CHAIN_W = 22, CHAIN_H = 14, CHAIN_RADIUS = 4.3f, CHAIN_STROKE = 1.7f, CHAIN_INSET = 6;
constexpr float GAP_RATES = 8, GAP_BADGE = 6, GAP_CHAIN = 4, GAP_LABEL = 3;
constexpr float PANEL_MIN_PT = 300;

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

bool inside(const ImVec2& p, const ImVec2& min, const ImVec2& max) {
  return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y;
}

// The panel's open flag, kept by the toolkit in the meter's window.
bool& panel_open_flag() { return *ImGui::GetStateStorage()->GetBoolRef(ImGui::GetID("##mc_panel_open"), false); }

struct MeterTexts {
  std::string down, up, links;
};
MeterTexts texts_of(const MeterInputs& in) {
  return {format_rate(in.down_rate), format_rate(in.up_rate), std::to_string(in.link_count)};
}

float text_width(const std::string& s) { return ImGui::CalcTextSize(s.c_str()).x; }

float meter_width(const MeterTexts& t) {
  const float s = pt_scale();
  return (CHAIN_W + GAP_CHAIN + BADGE_SIDE + GAP_BADGE + GAP_LABEL + TRIANGLE_W + GAP_RATES + GAP_LABEL + TRIANGLE_W) * s +
         text_width(t.up) + text_width(t.down);
}

// A filled triangle in a 10 × 13 pt area: pointing down, or up.
void triangle(ImDrawList* draw, ImVec2 at, bool down, Rgba colour) {
  const float s = pt_scale();
  const ImVec2 c(at.x + TRIANGLE_W * s / 2, at.y + TRIANGLE_H * s / 2);
  const float w = 3.5f * s, h = 3 * s, tip = 4 * s;
  if (down)
    draw->AddTriangleFilled(ImVec2(c.x - w, c.y - h), ImVec2(c.x + w, c.y - h), ImVec2(c.x, c.y + tip), col(colour));
  else
    draw->AddTriangleFilled(ImVec2(c.x - w, c.y + h), ImVec2(c.x + w, c.y + h), ImVec2(c.x, c.y - tip), col(colour));
}

// The meter's contents from `left` on a row from `top`, `height` tall; gives their rectangle.
ImRect draw_rates_and_links(GuiApp& app, const MeterTexts& t, float left, float top, float height) {
  const float s = pt_scale();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const Rgba weak = weak_text_colour();
  const float line = ImGui::GetTextLineHeight();
  const auto centred = [&](float h) { return top + (height - h) / 2; };
  float x = left;
  // Chain: two rings joined by a bar.
  {
    const float cy = centred(CHAIN_H * s) + CHAIN_H * s / 2;
    const float l = x + CHAIN_INSET * s, r = x + (CHAIN_W - CHAIN_INSET) * s;
    draw->AddCircle(ImVec2(l, cy), CHAIN_RADIUS * s, col(weak), 20, CHAIN_STROKE * s);
    draw->AddCircle(ImVec2(r, cy), CHAIN_RADIUS * s, col(weak), 20, CHAIN_STROKE * s);
    draw->AddLine(ImVec2(l + CHAIN_RADIUS * s, cy), ImVec2(r - CHAIN_RADIUS * s, cy), col(weak), CHAIN_STROKE * s);
    x += (CHAIN_W + GAP_CHAIN) * s;
  }
  // Badge: the link count in white on green.
  {
    const float y = centred(BADGE_SIDE * s);
    const ImVec2 c(x + BADGE_SIDE * s / 2, y + BADGE_SIDE * s / 2);
    draw->AddCircleFilled(c, BADGE_RADIUS * s, col(STATUS_GREEN), 24);
    ImFont* font = fonts().body ? fonts().body : ImGui::GetFont();
    const ImVec2 size = font->CalcTextSizeA(BADGE_TEXT_PT * s, 1e9f, 0, t.links.c_str());
    draw->AddText(font, BADGE_TEXT_PT * s, ImVec2(c.x - size.x / 2, c.y - size.y / 2), IM_COL32(255, 255, 255, 255),
                  t.links.c_str());
    app.items.add_item({"statusbar.link_badge", "", t.links, {x, y, BADGE_SIDE * s, BADGE_SIDE * s}, true});
    x += (BADGE_SIDE + GAP_BADGE) * s;
  }
  const auto rate = [&](const char* id, const std::string& text, bool down) {
    const float y = centred(line);
    draw->AddText(ImVec2(x, y), ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
    app.items.add_text(text);
    app.items.add_item({id, "", text, {x, y, text_width(text), line}, true});
    x += text_width(text) + GAP_LABEL * s;
    triangle(draw, ImVec2(x, centred(TRIANGLE_H * s)), down, weak);
    x += TRIANGLE_W * s;
  };
  rate("statusbar.up_rate", t.up, false);
  x += GAP_RATES * s;
  rate("statusbar.down_rate", t.down, true);
  return ImRect(ImVec2(left, top), ImVec2(x, top + height));
}

}  // namespace

float link_meter_width(const MeterInputs& in) { return meter_width(texts_of(in)); }

void draw_link_meter(GuiApp& app, const MeterInputs& in, float row_height) {
  const MeterTexts t = texts_of(in);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect meter = draw_rates_and_links(app, t, at.x, at.y, row_height);
  bool& open = panel_open_flag();

  // The whole meter is one clickable area.
  ImGui::SetCursorScreenPos(meter.Min);
  const ImVec2 size(std::max(meter.GetWidth(), 1.0f), std::max(meter.GetHeight(), 1.0f));
  if (ImGui::InvisibleButton("##statusbar.meter", size)) open = !open;
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s",
                      translate_or("statusbar.mc_tip", "Multiconnect — click to choose network adapters to bond").c_str());
  app.items.add_item({"statusbar.meter", "", "", {meter.Min.x, meter.Min.y, size.x, size.y}, true});
  if (!open) return;

  // The panel opens upwards from the meter's top-left corner, kept inside the window.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float s = pt_scale();
  const float inner = std::max(meter.GetWidth() - 2 * style.WindowPadding.x, PANEL_MIN_PT * s);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  float x = meter.Min.x;
  if (const ImGuiWindow* last = ImGui::FindWindowByName(PANEL_WINDOW); last && last->Size.x > 0)
    x = std::min(x, display.x - last->Size.x);
  ImGui::SetNextWindowPos(ImVec2(std::max(0.0f, x), meter.Min.y), ImGuiCond_Always, ImVec2(0, 1));
  ImGui::SetNextWindowSizeConstraints(ImVec2(inner + 2 * style.WindowPadding.x, 0), ImVec2(FLT_MAX, FLT_MAX));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, style.Colors[ImGuiCol_PopupBg]);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, style.PopupRounding);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  ImGui::Begin(PANEL_WINDOW, nullptr, flags);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  multiconnect_panel(app, inner, in.state);
  const ImVec2 pmin = ImGui::GetWindowPos(), psize = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  const ImVec2 pmax(pmin.x + psize.x, pmin.y + psize.y);
  app.items.add_item({"statusbar.mc_panel", "", "", {pmin.x, pmin.y, psize.x, psize.y}, true});

  // Closed by Escape, or by a click that lands outside both the meter and the panel.
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  const bool outside = ImGui::IsMouseClicked(0) && !inside(mouse, meter.Min, meter.Max) && !inside(mouse, pmin, pmax);
  if (escape || outside) open = false;
  // The panel is in front: its Escape closes no view under it.
  if (escape) app.dialog_in_front = true;
}

void multiconnect_panel(GuiApp& app, float inner_width, std::uint8_t state) {
  const float s = pt_scale();
  ImGui::Dummy(ImVec2(std::max(inner_width, PANEL_MIN_PT * s), 0));
  const std::string title = translate_or("statusbar.mc_panel_title", "Multiconnect adapters");
  strong_label(app.items, title);
  const bool running = session_running(state);
  if (running) {
    const std::string note = translate_or("settings.applies_next_transfer", "Available after the current transfer");
    const Rgba weak = weak_text_colour();
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(weak.r / 255.0f, weak.g / 255.0f, weak.b / 255.0f, 1));
    ImGui::TextUnformatted(note.c_str());
    ImGui::PopStyleColor();
    app.items.add_text(note);
  }
  multiconnect_row_gate(!running, app);
}

void multiconnect_row_gate(bool enabled, GuiApp& app) {
  const std::size_t first = app.items.items().size();
  if (!enabled) ImGui::BeginDisabled();
  multiconnect_setting_row(app);
  if (!enabled) ImGui::EndDisabled();
  // What the row drew is recorded as inert while it is disabled.
  if (!enabled) app.items.disable_from(first);
}

}  // namespace quarn::gui
