/*
 * Builds the kit's custom-drawn widgets from ImGui primitives: a widget reserves its area with an
 * ordinary ImGui item, then paints over that area through the window's draw list. Sizes are kept
 * in points and scaled by pt() when drawn. The clickable widgets enter the last item's rectangle
 * in the item table, and the text styles share one helper that records what they draw. The
 * switch's knob position is the only state stored between frames, and it lives in ImGui's window
 * storage.
 */
#include "gui/widgets/controls.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/app/repaint.hpp"
#include "gui/widgets/fonts.hpp"

namespace quarn::gui {
namespace {

constexpr float SWITCH_W = 40, SWITCH_H = 22;
constexpr float SLIDE_SECONDS = 1.0f / 12;  // the knob's travel from one end to the other
constexpr float TAB_LINE = 2.5f, TAB_LINE_GAP = 4;
constexpr float INDENT_PER_LEVEL = 12;
// Caps only the indent of deep paths; the folder text itself is not shortened.
constexpr int MAX_LEVELS = 6;
constexpr float SHIELD_W = 14, SHIELD_H = 16;

// Points to pixels: the body font is made at 15 pt times the content scale.
float pt() {
  const ImFont* body = ImGui::GetIO().FontDefault;
  return body ? body->FontSize / 15.0f : 1.0f;
}

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Linear mix per channel: t = 0 gives a, t = 1 gives b. t is not clamped, so callers keep it
// within 0 to 1.
ImVec4 blend(const ImVec4& a, const ImVec4& b, float t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
}

// Reads ImGui's last item, so no other item may be submitted between the widget and this call.
// Draw-list calls in between do no harm.
void record(ItemTable& items, std::string_view id, std::string_view key, std::string_view label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::string(id), std::string(key), std::string(label), {min.x, min.y, size.x, size.y}, true});
}

// A null font or colour leaves the current one in place. The end pointer is passed because the
// text need not end in a zero.
void styled(ItemTable& items, std::string_view text, ImFont* font, const ImVec4* colour) {
  if (font) ImGui::PushFont(font);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (colour) ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
  items.add_text(std::string(text));
}

}  // namespace

SwitchResponse toggle_switch(ItemTable& items, std::string_view key, bool& on, const RepaintHandle* repaint) {
  const float s = pt();
  const ImVec2 size(SWITCH_W * s, SWITCH_H * s);
  const std::string id(key);
  ImGui::PushID(id.c_str());
  const ImVec2 p = ImGui::GetCursorScreenPos();
  SwitchResponse r;
  r.clicked = ImGui::InvisibleButton("switch", size);
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  // The knob's place (0 off, 1 on) lives in the window's storage under the widget's id.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID place_id = ImGui::GetID("place");
  // The first use starts the knob at the flag's side, so a new switch does not slide in. The
  // pointer stays valid only until another value is added to this storage, so nothing may be
  // inserted before its last use below.
  float* place = storage->GetFloatRef(place_id, on ? 1.0f : 0.0f);
  const float target = on ? 1.0f : 0.0f;
  // Share of the travel made in this frame: at 60 frames a second it is (1 / 60) * 12 = 0.2, so a
  // slide takes five frames. The min and max below stop the knob exactly at the target, which the
  // comparison after them relies on.
  const float step = ImGui::GetIO().DeltaTime / SLIDE_SECONDS;
  *place = *place < target ? std::min(target, *place + step) : std::max(target, *place - step);
  if (*place != target && repaint) repaint->request();

  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec4 off_track = style.Colors[ImGuiCol_FrameBg], on_track = style.Colors[ImGuiCol_ButtonActive];
  const ImVec4 track = blend(off_track, on_track, *place);
  const float radius = size.y / 2;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), ImGui::GetColorU32(track), radius);
  // Off, the track has the fields' fill, which is all but the page's: it gets a field's frame so
  // the switch reads as one and not as a lone knob, fading as the track takes the "on" colour.
  ImVec4 edge = style.Colors[ImGuiCol_Border];
  edge.w *= 1.0f - *place;
  if (edge.w > 0)
    draw->AddRect(p, ImVec2(p.x + size.x, p.y + size.y), ImGui::GetColorU32(edge), radius, 0,
                  std::max(1.0f, style.FrameBorderSize));
  const float knob = radius * 0.72f;
  // The knob's centre runs from one radius inside the left end to one radius inside the right: on
  // the 40 by 22 pt track from 11 to 29 pt.
  const float cx = p.x + radius + (size.x - 2 * radius) * *place;
  draw->AddCircleFilled(ImVec2(cx, p.y + radius), knob, ImGui::GetColorU32(style.Colors[ImGuiCol_Text]));
  ImGui::PopID();
  record(items, id, key, on ? "on" : "off");
  return r;
}

bool tab_button(ItemTable& items, std::string_view key, std::string_view label, bool selected, Rgba accent) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec4 text = style.Colors[ImGuiCol_Text];
  const ImVec4 colour = selected ? text : blend(text, style.Colors[ImGuiCol_TextDisabled], 0.5f);
  // ImGui shows the part before "##" and hashes the whole, so tabs with equal labels but different
  // keys stay distinct. Without a key the label serves as the id.
  const std::string shown = std::string(label) + "##" + std::string(key.empty() ? label : key);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
  const bool clicked = ImGui::Button(shown.c_str());
  ImGui::PopStyleColor(4);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  if (selected) {
    const float s = pt();
    // Taking off the frame padding gives the bottom of the text, so the gap is counted from the
    // letters and not from the invisible button frame.
    const float y = max.y - style.FramePadding.y + TAB_LINE_GAP * s;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x + style.FramePadding.x, y), ImVec2(max.x - style.FramePadding.x, y),
                                        col(accent), TAB_LINE * s);
  }
  record(items, key.empty() ? label : key, key, label);
  return clicked;
}

void spinner(float size_pt, const RepaintHandle* repaint) {
  const float s = pt();
  const float d = size_pt * s;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  const float t = static_cast<float>(ImGui::GetTime());
  // Six radians a second, a full turn in a little over one second. The angle comes from the clock,
  // so the speed does not depend on the frame rate.
  const float start = t * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The arc covers 270 degrees; its radius is 2 pt smaller than the area's so the stroke stays
  // inside.
  draw->PathArcTo(ImVec2(p.x + d / 2, p.y + d / 2), d / 2 - 2 * s, start, start + IM_PI * 1.5f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2 * s);
  if (repaint) repaint->request();
}

void heading_label(ItemTable& items, std::string_view text) { styled(items, text, fonts().heading, nullptr); }
void small_label(ItemTable& items, std::string_view text) { styled(items, text, fonts().small, nullptr); }
void muted_label(ItemTable& items, std::string_view text) {
  const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
  styled(items, text, nullptr, &c);
}
void coloured_label(ItemTable& items, std::string_view text, Rgba colour) {
  const ImVec4 c(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, colour.a / 255.0f);
  styled(items, text, nullptr, &c);
}

Rgba strong_text_colour() {
  const Palette& p = current_palette();
  return p.dark ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
}

void strong_label(ItemTable& items, std::string_view text) { coloured_label(items, text, strong_text_colour()); }

// The frame's size is known only after `body` has run, yet the frame must lie beneath it. The
// content is therefore drawn into channel 1, the frame afterwards into channel 0, and the merge
// puts channel 0 first. ImGui does not allow nested splits of one draw list, so `body` must not
// draw another card directly in the same window.
KitRect card(std::string_view id, const CardLook& look, const std::function<void()>& body) {
  const float s = pt();
  const float margin = look.margin * s;
  const float width = look.width > 0 ? look.width * s : ImGui::GetContentRegionAvail().x;
  ImGui::PushID(std::string(id).c_str());
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  // Text wraps inside both margins: a 200 pt card with a margin of 8 leaves 184 pt.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // Content that does not wrap, and is wider than the space, widens the card instead of sticking
  // out of its frame.
  const ImVec2 end(start.x + std::max(width, ImGui::GetItemRectSize().x + 2 * margin), ImGui::GetItemRectMax().y + margin);
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, end, col(look.fill), look.rounding * s);
  draw->AddRect(start, end, col(look.stroke), look.rounding * s);
  draw->ChannelsMerge();
  // Goes back and submits the whole frame as one item, so the layout after the card also counts
  // its margins.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
  ImGui::PopID();
  return {start.x, start.y, end.x - start.x, end.y - start.y};
}

float folder_prefix_label(ItemTable& items, std::string_view relative_path) {
  const std::size_t last = relative_path.rfind('/');
  if (last == std::string_view::npos) return 0;
  // For "a/b/c.txt" there are two levels, so the indent is 24 pt and the label "a/b/". Eight
  // levels still give 6 * 12 = 72 pt.
  const auto levels = std::min<std::ptrdiff_t>(std::count(relative_path.begin(), relative_path.end(), '/'), MAX_LEVELS);
  const float indent = INDENT_PER_LEVEL * static_cast<float>(levels);
  ImGui::Dummy(ImVec2(indent * pt(), 0));
  // Zero spacing, so the text starts exactly at the returned indent.
  ImGui::SameLine(0, 0);
  muted_label(items, relative_path.substr(0, last + 1));
  return indent;
}

bool shield_icon(ItemTable& items, std::string_view id, Rgba colour) {
  const float s = pt();
  const std::string name(id);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(name.c_str(), ImVec2(SHIELD_W * s, SHIELD_H * s));
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const float x0 = p.x + s, x1 = p.x + (SHIELD_W - 1) * s, y0 = p.y + s, y1 = p.y + (SHIELD_H - 1) * s;
  // `side` is where the straight sides end and the point begins, a fifth of the half height below
  // the middle. At scale 1, y runs from 1 to 15, so it is 8 + 7 / 5 = 9.4.
  const float cy = (y0 + y1) / 2, side = cy + (y1 - y0) / 2 / 5;
  // Listed clockwise from the top left; the fill call needs a convex outline with its corners in
  // order.
  const ImVec2 corners[] = {{x0, y0}, {x1, y0}, {x1, side}, {(x0 + x1) / 2, y1}, {x0, side}};
  ImGui::GetWindowDrawList()->AddConvexPolyFilled(corners, 5, col(colour));
  record(items, id, "", "");
  return clicked;
}

}  // namespace quarn::gui
