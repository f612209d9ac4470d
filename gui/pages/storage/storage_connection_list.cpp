// The saved connections' list: per row a badge in the provider's colour with its kind's glyph and
// the connection's status dot, and a two-line label that selects the row.
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/settings/presets.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/storage/storage_editor.hpp"
#include "gui/widgets/controls.hpp"

namespace quarn::gui {

namespace {

// The grey that provider_brand_colour falls back to. It is opaque like the parsed colours, so
// faded() treats both alike.
constexpr Rgba NO_BRAND{107, 114, 128, 255};
constexpr Rgba DOT_GREEN{55, 170, 95, 255};
constexpr Rgba DOT_AMBER{220, 160, 60, 255};
// Sizes in points; each use multiplies by pt_scale() to get pixels.
constexpr float BADGE = 34;
constexpr float LABEL_WIDTH = 170;
constexpr float LABEL_HEIGHT = 42;

// The value 0 to 15 of one hex digit in either case, or -1, which provider_brand_colour takes as
// an unreadable colour.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The colour at `f` of its opacity. ImGui blends straight alpha: the colour stays, the alpha
// scales, which paints what the same colour premultiplied and scaled as a whole would.
Rgba faded(Rgba c, float f) { return {c.r, c.g, c.b, static_cast<std::uint8_t>(std::lround(c.a * f))}; }

ImU32 packed(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Strokes a line through `offsets`, given in points from the centre `c` with y downwards and
// multiplied by `s` into pixels. The array sets the limit: a shape may have at most 8 offsets, and
// the longest one here has 6.
void polyline(ImDrawList* draw, ImVec2 c, std::initializer_list<ImVec2> offsets, float s, ImU32 colour, bool closed) {
  ImVec2 points[8];
  int n = 0;
  for (const ImVec2& o : offsets) points[n++] = ImVec2(c.x + o.x * s, c.y + o.y * s);
  draw->AddPolyline(points, n, colour, closed ? ImDrawFlags_Closed : ImDrawFlags_None, 1.5f * s);
}

// The offsets stay within 7.5 points of the centre on each axis, well inside the badge's half
// width of 17. The switch has no default, so a new kind needs its own case or its badge stays
// without a glyph.
void glyph(ImDrawList* draw, ImVec2 c, ProviderKind kind, float s, ImU32 colour) {
  const float w = 1.5f * s;
  switch (kind) {
    case ProviderKind::S3:
      polyline(draw, c, {{-5.83f, -4.17f}, {-4.17f, 6.67f}, {4.17f, 6.67f}, {5.83f, -4.17f}}, s, colour, false);
      polyline(draw, c, {{-7.5f, -4.17f}, {7.5f, -4.17f}}, s, colour, false);
      return;
    case ProviderKind::AzureBlob:
      polyline(draw, c, {{-5, -7.5f}, {1.67f, -7.5f}, {5.42f, -3.75f}, {5.42f, 7.5f}, {-5, 7.5f}}, s, colour, true);
      polyline(draw, c, {{1.67f, -7.5f}, {1.67f, -3.75f}, {5.42f, -3.75f}}, s, colour, false);
      return;
    case ProviderKind::Gcs:
      draw->AddCircle(ImVec2(c.x - 2.08f * s, c.y - 0.83f * s), 3.83f * s, colour, 0, w);
      draw->AddCircle(ImVec2(c.x + 2.92f * s, c.y + 0.42f * s), 2.83f * s, colour, 0, w);
      polyline(draw, c, {{-5.42f, 3.33f}, {5, 3.33f}}, s, colour, false);
      return;
    case ProviderKind::LocalMount:
      polyline(draw, c, {{-6.67f, -5}, {-2.08f, -5}, {-0.42f, -2.92f}, {6.67f, -2.92f}, {6.67f, 5.83f}, {-6.67f, 5.83f}},
               s, colour, true);
      return;
    case ProviderKind::GoogleDrive:
    case ProviderKind::Other:
      draw->AddRect(ImVec2(c.x - 6.67f * s, c.y - 6.25f * s), ImVec2(c.x + 6.67f * s, c.y + 6.25f * s), colour, 3 * s,
                    ImDrawFlags_None, w);
      draw->AddCircle(c, 2.67f * s, colour, 0, w);
      return;
  }
}

// `text`, or as much of it as fits in `width` pixels followed by an ellipsis.
std::string fitted(const std::string& text, float width) {
  if (ImGui::CalcTextSize(text.c_str()).x <= width) return text;
  constexpr const char* ELLIPSIS = "\xE2\x80\xA6";
  std::string cut = text;
  // Shortens from the end until the text and its ellipsis fit together. If no shortened text fits,
  // `cut` ends up empty and the ellipsis alone is returned, even where that is wider than `width`.
  while (!cut.empty()) {
    do cut.pop_back();
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80);
    // The loop above stops at a byte that is not a continuation byte. If that is a lead byte
    // (11xxxxxx), its character has lost its tail and it must go too: for a final "é", bytes C3
    // A9, the loop drops A9 and this line drops C3.
    if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0xC0) cut.pop_back();
    if (ImGui::CalcTextSize((cut + ELLIPSIS).c_str()).x <= width) break;
  }
  return cut + ELLIPSIS;
}

void badge(ItemTable& items, const s3::Profile& p, const ConnectionRowState& state) {
  const float s = pt_scale();
  // Centred on the label's height.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Takes the label's full height rather than the badge's, so the two line up in the row. The
  // badge then starts (42 - 34) / 2 = 4 points below the top.
  ImGui::Dummy(ImVec2(BADGE * s, LABEL_HEIGHT * s));
  const ImVec2 min(start.x, start.y + (LABEL_HEIGHT - BADGE) / 2 * s);
  const ImVec2 max(min.x + BADGE * s, min.y + BADGE * s);
  items.add_item({"storage.badge:" + p.id, "", "", {min.x, min.y, max.x - min.x, max.y - min.y}, false});
  const ProviderPreset* preset = s3_provider_preset(p.provider_id);
  const Rgba brand = provider_brand_colour(p.provider_id);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The brand colour's own alpha is 255, so the fill gets 255 * 0.16 = 40.8, rounded to 41, and
  // the border 127.5, rounded to 128.
  draw->AddRectFilled(min, max, packed(faded(brand, 0.16f)), 8 * s);
  draw->AddRect(min, max, packed(faded(brand, 0.5f)), 8 * s, ImDrawFlags_None, 1 * s);
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
  glyph(draw, centre, preset ? preset->kind : ProviderKind::S3, s, packed(brand));
  if (!state.connected && !state.connecting) return;
  const ImVec2 dot(max.x - 2 * s, max.y - 2 * s);
  // A disc in the window's background colour goes down first and leaves a 1.8 point ring around
  // the smaller dot, which sets it off from the badge.
  draw->AddCircleFilled(dot, 6 * s, ImGui::GetColorU32(ImGuiCol_WindowBg));
  draw->AddCircleFilled(dot, 4.2f * s, packed(state.connected ? DOT_GREEN : DOT_AMBER));
}

}  // namespace

Rgba provider_brand_colour(std::string_view provider_id) {
  const ProviderPreset* preset = s3_provider_preset(provider_id);
  if (!preset) return NO_BRAND;
  std::string_view hex = preset->brand;
  if (hex.starts_with('#')) hex.remove_prefix(1);
  // Without this check a shorter string would be read past its end below. Anything after the first
  // six digits is ignored.
  if (hex.size() < 6) return NO_BRAND;
  std::uint8_t channels[3];
  for (int i = 0; i < 3; ++i) {
    // Two digits make one channel: "#ff8000" loses its '#' and gives 15 * 16 + 15 = 255, then 128,
    // then 0. One bad digit turns the whole colour grey.
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return NO_BRAND;
    channels[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {channels[0], channels[1], channels[2], 255};
}

void draw_connection_row(const s3::Profile& p, std::size_t index, const ConnectionRowState& state, ItemTable& items,
                         StorageAction& action) {
  const float s = pt_scale();
  ImGui::PushID(p.id.c_str());
  ImGui::BeginGroup();
  badge(items, p, state);
  ImGui::SameLine();
  const ProviderPreset* preset = s3_provider_preset(p.provider_id);
  const std::string detail = std::string(preset ? preset->name : "S3") + " \xC2\xB7 " + p.bucket;
  const std::string text = p.name + "\n" + detail;
  const std::string id = "storage.connection:" + p.id;
  // The Selectable shows no text of its own, as its label starts with "##". It supplies the
  // highlight, the click and the rectangle, and the two lines are painted over it below.
  const bool clicked = ImGui::Selectable(("##" + id).c_str(), state.selected, ImGuiSelectableFlags_NoPadWithHalfSpacing,
                                         ImVec2(LABEL_WIDTH * s, LABEL_HEIGHT * s));
  // Must follow the Selectable directly, as ImGui's item queries answer for the last item
  // submitted. A left release over the row selects it even if the Selectable reported no click.
  const bool released = ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  // Two lines inside the label's padding, each cut short with an ellipsis where it would not fit.
  const float pad = 6 * s;
  const float line = ImGui::GetTextLineHeight();
  // Centres the two lines: with a 42 pixel label and 15 pixel lines the first starts (42 - 30) / 2
  // = 6 pixels down.
  const float top = min.y + (size.y - 2 * line) / 2;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(ImVec2(min.x + pad, top), ImGui::GetColorU32(ImGuiCol_Text), fitted(p.name, size.x - 2 * pad).c_str());
  draw->AddText(ImVec2(min.x + pad, top + line), ImGui::GetColorU32(ImGuiCol_TextDisabled),
                fitted(detail, size.x - 2 * pad).c_str());
  items.add_item({id, "", p.name, {min.x, min.y, size.x, size.y}, !state.editor_open});
  items.add_text(text);
  ImGui::EndGroup();
  ImGui::PopID();
  // Rows stay put while the editor is open: it edits what the page shows.
  if (!state.editor_open && (clicked || released)) action = sa::SelectConnection{index};
}

void draw_connection_list(const StorageView& v, ItemTable& items, StorageAction& action) {
  if (v.saved_connections.empty()) {
    ImGui::PushTextWrapPos(0);
    const std::string empty = translate_or("s3.empty_integrations",
                                           "No integrations yet. Click \u201CNew integration\u201D to connect an Amazon "
                                           "S3, MinIO, or other S3-compatible bucket.");
    ImGui::TextDisabled("%s", empty.c_str());
    items.add_text(empty);
    ImGui::PopTextWrapPos();
    return;
  }
  const auto is = [](const std::optional<std::string>& slot, const std::string& id) { return slot && *slot == id; };
  for (std::size_t i = 0; i < v.saved_connections.size(); ++i) {
    const s3::Profile& p = v.saved_connections[i];
    // The index ends up in SelectConnection, so it must be the position in saved_connections.
    draw_connection_row(p, i,
                        {is(v.connected_id, p.id), is(v.connecting_id, p.id), is(v.selected_id, p.id),
                         v.editor_form.has_value()},
                        items, action);
  }
}

}  // namespace quarn::gui
