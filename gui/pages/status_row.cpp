/*
 * Places items from left to right on one line, with x_ as the pen. The dot, text and shield
 * methods ask take() for a corner, move the ImGui cursor there, draw, and read hover or clicks
 * from the item just submitted, so the order of calls is the order on screen. The dot and text
 * methods also enter their rectangle in the item table. Cutting a text to a width is separate from
 * the row and measures with the current font.
 */
#include "gui/pages/status_row.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "gui/pages/frames.hpp"
#include "gui/widgets/controls.hpp"

namespace quarn::gui {
namespace {

constexpr float DOT_AREA_PT = 11, DOT_RADIUS_PT = 4.5f;
constexpr float SEPARATOR_GAP_PT = 6;
constexpr float SHIELD_W_PT = 14, SHIELD_H_PT = 16;
constexpr float ROW_SPACING_PT = 4;

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void record(ItemTable& items, std::string_view id, std::string_view label, ImVec2 min, ImVec2 size) {
  items.add_item({std::string(id), "", std::string(label), {min.x, min.y, size.x, size.y}, true});
}

}  // namespace

StatusRow::StatusRow(ImVec2 start, float height, float width)
    : x_(start.x), top_(start.y), height_(height), right_(start.x + width), spacing_(ROW_SPACING_PT * pt_scale()) {}

// The gap is added behind the item, so x_ already stands where the next one starts, and room()
// after the last item is one gap short. In a row 30 high, an item 16 high lands at top_ + 7.
ImVec2 StatusRow::take(float width, float item_height) {
  const ImVec2 at(x_, top_ + (height_ - item_height) / 2);
  x_ += width + spacing_;
  return at;
}

void StatusRow::space(float pt) { x_ += pt * pt_scale(); }

// Must equal what separator() adds to x_. At a scale of 2 that is 2 * 6 * 2 + 1 = 25 pixels; the
// line's own pixel is not scaled.
float StatusRow::separator_width() { return (2 * SEPARATOR_GAP_PT) * pt_scale() + 1; }

void StatusRow::separator() {
  const float s = pt_scale();
  x_ += SEPARATOR_GAP_PT * s;
  const float inset = height_ * 0.2f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x_ + 0.5f, top_ + inset), ImVec2(x_ + 0.5f, top_ + height_ - inset),
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1);
  x_ += 1 + SEPARATOR_GAP_PT * s;
}

bool StatusRow::dot(ItemTable& items, std::string_view id, Rgba colour) {
  const float s = pt_scale();
  const float side = DOT_AREA_PT * s;
  const ImVec2 at = take(side, side);
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(side, side));
  // ImGui answers for the last submitted item, so this has to follow the Dummy directly.
  const bool hovered = ImGui::IsItemHovered();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + side / 2, at.y + side / 2), DOT_RADIUS_PT * s, col(colour), 16);
  record(items, id, "", at, ImVec2(side, side));
  return hovered;
}

bool StatusRow::label(ItemTable& items, std::string_view id, std::string_view text, Rgba colour) {
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 at = take(size.x, ImGui::GetTextLineHeight());
  ImGui::SetCursorScreenPos(at);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, colour.a / 255.0f));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  const bool hovered = ImGui::IsItemHovered();
  items.add_text(std::string(text));
  record(items, id, text, at, ImVec2(size.x, ImGui::GetTextLineHeight()));
  return hovered;
}

StatusRow::Click StatusRow::clickable_text(ItemTable& items, std::string_view id, std::string_view text, ImFont* font,
                                           float size_pt, Rgba colour, bool hand_cursor) {
  ImFont* f = font ? font : ImGui::GetFont();
  const float px = size_pt > 0 ? size_pt * pt_scale() : ImGui::GetFontSize();
  // A string_view need not end in a NUL, which the c_str() calls below rely on.
  const std::string shown(text);
  const ImVec2 size = f->CalcTextSizeA(px, 1e9f, 0, shown.c_str());
  const ImVec2 at = take(size.x, size.y);
  ImGui::SetCursorScreenPos(at);
  const std::string button_id = "##" + std::string(id);
  Click c;
  // InvisibleButton does not accept a zero size, so an empty text still gets an area of one pixel.
  c.clicked = ImGui::InvisibleButton(button_id.c_str(), ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  c.hovered = ImGui::IsItemHovered();
  if (c.hovered && hand_cursor) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::GetWindowDrawList()->AddText(f, px, at, col(colour), shown.c_str());
  items.add_text(shown);
  record(items, id, text, at, size);
  return c;
}

StatusRow::Click StatusRow::shield(ItemTable& items, std::string_view id, Rgba colour) {
  const float s = pt_scale();
  const ImVec2 at = take(SHIELD_W_PT * s, SHIELD_H_PT * s);
  ImGui::SetCursorScreenPos(at);
  Click c;
  c.clicked = shield_icon(items, id, colour);
  c.hovered = ImGui::IsItemHovered();
  return c;
}

std::string fit_with_ellipsis(std::string_view text, float width) {
  if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= width) return std::string(text);
  const std::string_view dots = "…";
  // The code point boundaries; the longest prefix that fits with the dots, found by halving.
  std::vector<std::size_t> cuts;
  // Bytes of the form 10xxxxxx continue a UTF-8 code point, so no cut is placed before them. For
  // "aéb" (four bytes) the cuts are 1 and 3.
  for (std::size_t i = 1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  const auto with_dots = [&](std::size_t end) {
    std::string s(text.substr(0, end));
    s += dots;
    return s;
  };
  const auto fits = [&](std::size_t end) { return ImGui::CalcTextSize(with_dots(end).c_str()).x <= width; };
  std::size_t lo = 0, hi = cuts.size();  // cuts[0, lo) fit; cuts[hi, …) do not
  // Halving works because a longer prefix is not narrower. With five cuts of which three fit: mid
  // 2 fits, mid 4 and mid 3 do not, so lo ends at 3 and cuts[2] is taken.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (fits(cuts[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo > 0) return with_dots(cuts[lo - 1]);
  // Not even one code point fits beside the dots: they stand alone, or the result is empty when
  // they are too wide themselves.
  return ImGui::CalcTextSize(dots.data(), dots.data() + dots.size()).x <= width ? std::string(dots) : std::string();
}

}  // namespace quarn::gui
