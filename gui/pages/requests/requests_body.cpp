/*
 * Draws the body of the requests page afresh each frame from RequestTab, through ImGui.
 * draw_requests_body picks one view (sign-in gate, connecting, plan notice, or a tab with its
 * banner), and the tab functions build a toolbar or heading and a table of fixed-size cells.
 * Nothing here changes the tab's state: a click stores a PageAction in the frame's slot, where a
 * later write replaces an earlier one. What is drawn is also recorded in the ItemTable, in drawing
 * order. Several widths are worked out before their widgets are drawn, so each measuring helper
 * must stay in step with its drawing twin.
 */
#include "gui/pages/requests/requests_body.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/auth/plan.hpp"
#include "core/clock.hpp"
#include "core/site.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/portal_windows.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/bodies/value_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/dialog_keys.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace {

constexpr const char* MORE = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // •••
constexpr const char* REFRESH_GLYPH = "\xE2\x9F\xB3";                 // ⟳
// The combined width, in points, of the portal table's columns other than the name. Both
// portal_name_width and portal_row_width depend on it, so a change to a fixed column in
// PORTAL_COLUMNS must be carried over here, or the row frames and the sideways scroll range stop
// matching the cells.
constexpr float PORTAL_OTHER_COLUMNS = 714;
// The same sum for the package table, where the sender column is the one that stretches. It has to
// follow PACKAGE_COLUMNS.
constexpr float PACKAGE_OTHER_COLUMNS = 620;
// The banners' fills, straight alpha.
constexpr Rgba ERROR_TINT{220, 80, 80, 24}, WARNING_TINT{230, 160, 40, 28}, SUCCESS_TINT{60, 180, 75, 20};

// A colour under the style's alpha, so cells fade with the rest of a disabled page.
ImU32 u32(Rgba c) { return ImGui::GetColorU32(ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f)); }
// Leaves the style's alpha out, unlike u32. These colours go through PushStyleColor, and ImGui
// applies the alpha itself when it draws with a style colour, so using u32's result there would
// fade the text twice on a disabled page.
ImVec4 vec4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// Records the widget submitted just before the call, so nothing may be drawn in between. The
// enabled state comes from that item's own flags rather than from the current disabled scope,
// which is why callers can record after EndDisabled and still get the right answer.
void record_last(ItemTable& items, std::string id, std::string key, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  const bool enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

void hover_text(const std::string& text) {
  // The text is passed as an argument of "%s", so a percent sign in a folder name or an address
  // list is shown and not read as a format. The flag keeps the hint available on disabled widgets,
  // for instance while the page is busy.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text.c_str());
}

// A hover text that wraps at the theme's tooltip width; recorded while shown.
void tooltip_text(ItemTable& items, const std::string& text) {
  // Tests the last item, so the call must directly follow the widget the tooltip belongs to.
  // Returning early also means the text enters the item table only while the tooltip is on screen.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  draw_tooltip_text(items, text);
  ImGui::EndTooltip();
}

// A button in the body text without vertical padding (the notices' Retry and Dismiss).
bool small_button(ItemTable& items, std::string_view key, const std::string& label) {
  // Only the vertical padding is dropped. The horizontal padding stays as the style has it,
  // because small_button_width counts it when notice_line decides whether the button still fits on
  // the line.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0));
  const bool clicked = ImGui::Button((label + "##" + std::string(key)).c_str());
  ImGui::PopStyleVar();
  record_last(items, std::string(key), std::string(key), label);
  return clicked;
}

// A frameless button in the text's own size, with a little padding (a row's "•••" and 📋).
bool flat_button(ItemTable& items, const std::string& id, const std::string& glyph, bool enabled) {
  const float s = pt_scale();
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  // The 3 points above and below are the reason the row cells centre this button with a height of
  // one text line plus 6 points. Change one and the other has to follow.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6 * s, 3 * s));
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button((glyph + "##" + id).c_str());
  ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  record_last(items, id, {}, glyph);
  return clicked && enabled;
}

// A label as ImGui shows it whole: "##" starts a hidden identity, so a name holding it gets a hair
// space between the two signs.
std::string shown_whole(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    out += label[i];
    // The space goes in after a sign that is followed by another, so "a##b" becomes "a#", a hair
    // space, "#b". A run of three is split twice, which also breaks up "###", the mark ImGui uses
    // to replace the whole identity.
    if (label[i] == '#' && i + 1 < label.size() && label[i + 1] == '#') out += "\u200a";
  }
  return out;
}

// A menu entry recorded under its key; `colour` for Delete.
bool menu_entry(ItemTable& items, std::string_view key, const std::string& label, std::optional<Rgba> colour = {}) {
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, vec4(*colour));
  // The visible label is made harmless to ImGui's parser first, and the real "##" identity is
  // appended after it. Two entries with the same name therefore stay separate as long as their
  // keys differ. The item table gets the unaltered label.
  const bool chosen = ImGui::Selectable((shown_whole(label) + "##" + std::string(key)).c_str(), false);
  if (colour) ImGui::PopStyleColor();
  record_last(items, "menu:" + std::string(key), std::string(key), label);
  return chosen;
}

// The cursor moved to `x` on the line, keeping its height.
void at_x(float x) { ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y)); }

// A fixed cell of `width` × `height` points: `body` draws from its top-left corner, clipped to it;
// the cursor then stands at the cell's right edge on the same line.
void cell(float width_pt, float height_pt, const std::function<void(ImVec2 at, float w, float h)>& body) {
  const float s = pt_scale();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = width_pt * s, h = height_pt * s;
  // The clip rectangle is intersected with the one already in force, so a cell half scrolled out
  // of the table does not paint over the header.
  ImGui::PushClipRect(at, ImVec2(at.x + w, at.y + h), true);
  ImGui::BeginGroup();
  body(at, w, h);
  ImGui::EndGroup();
  ImGui::PopClipRect();
  // Wherever the body left the cursor is discarded. The Dummy then claims the full cell size, so a
  // short or empty cell still pushes the next column to its proper place. The closing SameLine
  // leaves the line open, and a row or header has to end it with NewLine.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(w, h));
  ImGui::SameLine(0, 0);
}

// One line of text in a cell, centred in its height.
void cell_line(ItemTable& items, ImVec2 at, float h, const std::string& text, ImU32 colour) {
  // This writes straight to the draw list and creates no ImGui item. A cell that wants a hover
  // text therefore puts an InvisibleButton over its area after calling this.
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + (h - ImGui::GetTextLineHeight()) / 2), colour, text.c_str());
  items.add_text(text);
}

// A date in a narrow cell: the small text, made smaller still (not under 10 points) until it fits.
void date_line(ItemTable& items, ImVec2 at, float w, float h, const std::string& text, ImU32 colour) {
  const float s = pt_scale();
  ImFont* font = fonts().small ? fonts().small : ImGui::GetFont();
  float size = 13 * s;
  const float width = font->CalcTextSizeA(size, 1e9f, 0, text.c_str()).x;
  const float room = w - 6 * s;
  // Scales the size by the ratio of room to width. At a scale of 1, a text 110 wide with 94 of
  // room goes from 13 to about 11.1 points. A text that is still too wide at 10 points is left to
  // the cell's clipping.
  if (width > room && width > 0) size = std::max(10 * s, size * room / width);
  ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(at.x, at.y + (h - size * 1.17f) / 2), colour, text.c_str());
  items.add_text(text);
}

// `text` whole when it fits in `width` pixels at `size` of `font`, else cut at a code point and
// ended with "…" within it.
std::string fit_in(ImFont* font, float size, const std::string& text, float width) {
  auto wide = [&](std::string_view t) { return font->CalcTextSizeA(size, 1e9f, 0, t.data(), t.data() + t.size()).x; };
  if (wide(text) <= width) return text;
  const std::string_view dots = "\xE2\x80\xA6";
  std::size_t keep = text.size();
  while (keep > 0) {
    // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) until it stands on the first byte
    // of a character. A two-byte letter is thus dropped whole and the result stays valid UTF-8. If
    // not even one character fits beside the dots, the dots alone are returned, however narrow the
    // width.
    do --keep;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80);
    if (wide(text.substr(0, keep)) + wide(dots) <= width) break;
  }
  return text.substr(0, keep) + std::string(dots);
}

// The cursor placed so an item `item_h` pixels high sits in the middle of the cell.
void centre_in(ImVec2 at, float h, float item_h) { ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + std::max(0.0f, (h - item_h) / 2))); }

// An empty title still takes up its cell, which keeps the columns after it above their rows. The
// portal table uses this for the link column.
void header_cell(ItemTable& items, float width_pt, const std::string& title) {
  cell(width_pt, REQUEST_HEADER_HEIGHT, [&](ImVec2 at, float, float h) {
    if (!title.empty()) cell_line(items, at, h, title, ImGui::GetColorU32(ImGuiCol_Text));
  });
}

// A label in the theme's weak text with the drawn line through its middle.
void struck_label(ItemTable& items, const std::string& text) {
  const Rgba weak = weak_text_colour();
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // Puts the line on the centre of a pixel row so that it stays sharp. With a label from 10 to 27
  // the middle is 18.5, which floors to 18 and gives 18.5 again; a middle of 18 also gives 18.5.
  const float y = std::floor((min.y + max.y) / 2) + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, y), ImVec2(max.x, y), u32(weak), std::max(1.0f, pt_scale()));
  items.add_text(text);
}

void weak_small_label(ItemTable& items, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak_text_colour()));
  small_label(items, text);
  ImGui::PopStyleColor();
}

// The right edge the current line may reach: the wrap position in force, else the content edge.
float line_right_edge() {
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float wrap = window->DC.TextWrapPos;
  // The wrap position is relative to the window's content, while callers compare with screen
  // positions, so the window's position is added and the scroll taken off. A pushed wrap position
  // of 0 means the content edge in ImGui and takes the second return.
  if (wrap > 0) return window->Pos.x - window->Scroll.x + wrap;
  return ImGui::GetContentRegionMaxAbs().x;
}

// The next item goes on the line when it fits, else below.
void same_line_if_fits(float width) {
  // Measures from the item drawn last, so it belongs right after that item and right before the
  // next. With an item ending at 300, a spacing of 8 and a width of 60, the next one ends at 368
  // and stays on the line if the edge is at 368 or beyond.
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= line_right_edge()) ImGui::SameLine();
}

// The width small_button will take for this label. The hidden "##" part is not measured because
// the caller passes the plain label.
float small_button_width(const std::string& label) {
  return ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
}

// The label and its small buttons, laid out left to right and wrapping.
void notice_line(ItemTable& items, const std::string& text, Rgba colour, bool retry, PageSlot& slot) {
  // A wrap position of 0 lets a long message run over several lines up to the card's edge. It is
  // popped before the buttons, whose place is decided by same_line_if_fits from the message's
  // rectangle.
  ImGui::PushTextWrapPos(0);
  coloured_label(items, text, colour);
  ImGui::PopTextWrapPos();
  if (retry) {
    const std::string label = translate_or("request.retry", "Retry");
    same_line_if_fits(small_button_width(label));
    if (small_button(items, "request.retry", label)) slot = page_act::Refresh{};
  }
  const std::string dismiss = translate_or("common.dismiss", "Dismiss");
  same_line_if_fits(small_button_width(dismiss));
  if (small_button(items, "common.dismiss", dismiss)) slot = page_act::DismissMessages{};
}

// Horizontally centred in the card for an item `width` pixels wide.
void centred(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // Something wider than the space left is not moved at all. A long translated sentence then
  // starts at the left edge and can wrap over the full width, where a negative offset would push
  // it out of the card.
  if (width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

void empty_space(float pt) { ImGui::Dummy(ImVec2(0, pt * pt_scale())); }

void separator_6() {
  // Replaces only the vertical spacing for the one separator, and keeps the horizontal spacing of
  // the style in force.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6 * pt_scale()));
  ImGui::Separator();
  ImGui::PopStyleVar();
}

// One row frame of a table: shaded or not, its content placed inside the margins.
void row_frame(bool shaded, float content_width_pt, float content_height_pt, const std::function<void()>& body) {
  const float s = pt_scale();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = (content_width_pt + 2 * ROW_MARGIN_X) * s, h = (content_height_pt + 2 * ROW_MARGIN_Y) * s;
  // The shading is painted before the body because ImGui's draw list paints in call order; later
  // it would cover the text.
  if (shaded) ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + w, at.y + h), u32(current_palette().faint_bg));
  ImGui::SetCursorScreenPos(ImVec2(at.x + ROW_MARGIN_X * s, at.y + ROW_MARGIN_Y * s));
  body();
  // The row's height is set by this Dummy and not by what the body drew. The list clipper
  // multiplies one fixed pitch by the row number, so a row that grew with its content would shift
  // the ones below it and break scrolling.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(w, h));
}

float portal_row_width(float name_width) { return name_width + PORTAL_OTHER_COLUMNS; }
float package_row_width(float sender_width) { return sender_width + PACKAGE_OTHER_COLUMNS; }

// The ⟳ button's width: its glyph at 16 points, at least 32 points.
float refresh_width() {
  // The glyph has to be measured at the scale refresh_button draws it with, as the toolbar and the
  // packages heading reserve this width at the right edge beforehand. The scale is then set to 1
  // and not to its former value, so this must not be called inside another font scale.
  ImGui::SetWindowFontScale(16.0f / 15.0f);
  const float glyph = ImGui::CalcTextSize(REFRESH_GLYPH).x;
  ImGui::SetWindowFontScale(1.0f);
  return std::max(32 * pt_scale(), glyph + 2 * ImGui::GetStyle().FramePadding.x);
}

void refresh_button(ItemTable& items, std::string_view id, bool busy, PageSlot& slot) {
  const float s = pt_scale();
  const float scale = 16.0f / 15.0f;
  ImGui::SetWindowFontScale(scale);
  const ImVec2 text = ImGui::CalcTextSize(REFRESH_GLYPH);
  const ImGuiStyle& style = ImGui::GetStyle();
  // The width follows the same rule as refresh_width. The height has its own minimum of 32 points,
  // the value both callers use to centre the button in their row.
  const ImVec2 size(std::max(32 * s, text.x + 2 * style.FramePadding.x), std::max(32 * s, text.y + 2 * style.FramePadding.y));
  ImGui::BeginDisabled(busy);
  const bool clicked = ImGui::Button((std::string(REFRESH_GLYPH) + "##" + std::string(id)).c_str(), size);
  ImGui::EndDisabled();
  ImGui::SetWindowFontScale(1.0f);
  // The id differs between the two tabs while the key is the same, so the item table can tell the
  // two buttons apart although they share one translation.
  record_last(items, std::string(id), "request.refresh", REFRESH_GLYPH);
  hover_text(translate_or("request.refresh", "Refresh"));
  if (clicked && !busy) slot = page_act::Retry{};
}

void listing_indicator(ItemTable& items, const RepaintHandle* repaint) {
  const float s = pt_scale();
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak_text_colour()));
  kit_label(items, translate_or("s3.listing", "listing\xE2\x80\xA6"));
  ImGui::PopStyleColor();
  ImGui::SameLine();
  const float y = ImGui::GetCursorScreenPos().y;
  // Lowers the 14-point spinner to the middle of a framed line. With a frame height of 24 at scale
  // 1 that is 5 down. The label before it was aligned to the same frame height.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y + (ImGui::GetFrameHeight() - 14 * s) / 2));
  spinner(14, repaint);
}

// Must match what listing_indicator draws: the label, one item spacing and the 14-point spinner.
// portal_toolbar adds it to the right-hand group before drawing, and a mismatch would move the
// refresh button off the edge.
float listing_width() {
  return ImGui::CalcTextSize(translate_or("s3.listing", "listing\xE2\x80\xA6").c_str()).x + ImGui::GetStyle().ItemSpacing.x +
         14 * pt_scale();
}


void not_yet_section(ItemTable& items) {
  const std::string title = translate_or("request.not_yet_title", "Not in this version");
  // The identity is a fixed string apart from the title, so the section stays open or closed when
  // the language changes. NoTreePushOnOpen means that no TreePop is owed, which is what makes the
  // early return and the plain end of the function correct.
  const bool open = ImGui::TreeNodeEx("##request.not_yet", ImGuiTreeNodeFlags_NoTreePushOnOpen, "%s", title.c_str());
  record_last(items, "request.not_yet_title", "request.not_yet_title", title);
  if (!open) return;
  ImGui::PushTextWrapPos(0);
  kit_label(items, translate_or("request.not_yet_body",
                                "Custom domain, embedding on your site, download portals, download limits or passwords on "
                                "received packages, and e-mail notifications sent by the server. Recipients are stored "
                                "for when that lands."));
  ImGui::PopTextWrapPos();
}

void first_portal_card(ItemTable& items, PageSlot& slot, bool busy) {
  card_frame("request.empty", [&] {
    const std::string title = translate_or("request.empty_title", "Create your first portal");
    // The heading font is pushed only to measure the title, since the offset has to be known
    // before drawing. It is popped again because centred and the space after it work in the body's
    // font.
    ImGui::PushFont(fonts().heading);
    centred(ImGui::CalcTextSize(title.c_str()).x);
    ImGui::PopFont();
    heading_label(items, title);
    empty_space(6);
    const std::string body = translate_or("request.empty_body",
                                          "A portal is a link you send out; whatever is uploaded through it lands in a "
                                          "folder of your qCloud, with the sender's name and message.");
    centred(ImGui::CalcTextSize(body.c_str()).x);
    ImGui::PushTextWrapPos(0);
    kit_label(items, body);
    ImGui::PopTextWrapPos();
    empty_space(14);
    const std::string label = translate_or("request.new_portal", "New portal");
    centred(ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2);
    if (kit_button(items, "request.empty_new_portal", label, !busy)) slot = page_act::NewPortal{};
  }, 24);
}

void no_packages_card(ItemTable& items) {
  card_frame("request.pkg_none", [&] {
    const std::string text = translate_or("request.pkg_none", "No packages received yet.");
    centred(ImGui::CalcTextSize(text.c_str()).x);
    kit_label(items, text);
  }, 24);
}

void portal_rows(ItemTable& items, const RequestTab& tab, std::int64_t now, bool busy, float name_width, PageSlot& slot) {
  // Collects the indices of the visible portals first, because the clipper needs a row count and
  // direct access by row number. The filter must be the same as the count in portals_tab, which
  // sets the height of the table.
  std::vector<std::size_t> shown;
  shown.reserve(tab.portals.size());
  for (std::size_t i = 0; i < tab.portals.size(); ++i)
    if (tab.show_deleted || !tab.portals[i].revoked) shown.push_back(i);
  const float s = pt_scale();
  const float pitch = (PORTAL_ROW_HEIGHT + 2 * ROW_MARGIN_Y) * s;
  // With the vertical spacing at zero, the distance between two rows is exactly the height
  // row_frame reserves, and that is the pitch handed to the clipper. The horizontal spacing is
  // kept for the cells.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(shown.size()), pitch);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const records::Portal& p = tab.portals[shown[static_cast<std::size_t>(row)]];
      // A portal counts as expired from the very second of its expiry. active_portals uses the
      // exact opposite test, so a portal marked expired here is never offered in the send menu of
      // the same frame.
      const bool expired = p.expires_at && now >= *p.expires_at;
      // Row cells use fixed identities such as "##dest" and "##request.portal_menu". The row
      // number on the ID stack keeps them distinct from row to row.
      ImGui::PushID(row);
      // The stripes go by the displayed row and not by the index in tab.portals, so they keep
      // alternating when deleted portals are hidden.
      row_frame(row % 2 == 0, portal_row_width(name_width), PORTAL_ROW_HEIGHT,
                [&] { portal_row_cells(items, p, expired, busy, name_width, slot); });
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
}

// Works as portal_rows does, with a fixed pitch, no vertical spacing and one ID per row, but shows
// the whole package list and so needs no index table.
void package_rows(ItemTable& items, const RequestTab& tab, bool busy, float sender_width, PageSlot& slot) {
  const float s = pt_scale();
  const float pitch = (PACKAGE_ROW_HEIGHT + 2 * ROW_MARGIN_Y) * s;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(tab.packages.size()), pitch);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      ImGui::PushID(row);
      row_frame(row % 2 == 0, package_row_width(sender_width), PACKAGE_ROW_HEIGHT,
                [&] { package_row(items, tab.packages[static_cast<std::size_t>(row)], busy, sender_width, slot); });
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
}

// A table: its header over a vertical scroll area of rows, as tall as the rows and at most the
// table height; a table wider than the page scrolls sideways as one, header and rows together.
void table_area(const char* id, float row_width_pt, std::size_t rows, float pitch_pt, const std::function<void()>& header,
                const std::function<void()>& body) {
  const float s = pt_scale();
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = (row_width_pt + 2 * ROW_MARGIN_X) * s;
  // Found out before the heights, because a sideways scrollbar takes its thickness from the bottom
  // of the outer area. That thickness is taken from the space left for rows and then added to the
  // outer height, so the bar does not cover the last row.
  const bool wide = width > ImGui::GetContentRegionAvail().x;
  const float header_h = REQUEST_HEADER_HEIGHT * s + 6 * s + 1;
  const float left = (ImGui::GetContentRegionAvail().y - header_h - (wide ? style.ScrollbarSize : 0)) / s;
  // At a scale of 1 and a pitch of 40, three rows take 120. Twenty rows would take 800, but with
  // 500 left they are held to 488 and scroll. With no rows the height is 1 point, since ImGui
  // reads a child height of 0 as all the space that remains.
  const float rows_h = std::min(std::max(1.0f, static_cast<float>(rows) * pitch_pt), requests_table_height(left)) * s;
  const float outer_h = header_h + rows_h + (wide ? style.ScrollbarSize : 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The outer child scrolls sideways and holds both the header and the rows, so they move
  // together. The inner child is as wide as the full row and scrolls only the rows up and down,
  // which keeps the header in view.
  if (ImGui::BeginChild(id, ImVec2(0, outer_h), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ROW_MARGIN_X * s);
    header();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 6 * s));
    ImGui::SetCursorPosY(REQUEST_HEADER_HEIGHT * s);
    ImGui::Separator();
    ImGui::PopStyleVar();
    ImGui::SetCursorPosY(header_h);
    if (ImGui::BeginChild("##rows", ImVec2(std::max(width, ImGui::GetContentRegionAvail().x), rows_h), false)) body();
    // EndChild runs whether or not BeginChild returned true; ImGui requires the pair even when the
    // child is clipped away.
    ImGui::EndChild();
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void portals_tab(ItemTable& items, const RequestTab& tab, bool busy, PageSlot& slot, const RepaintHandle* repaint) {
  // The time is read once and used for both the send menu and the rows, so a portal cannot expire
  // between the two within one frame.
  const std::int64_t now = requests_now();
  portal_toolbar(items, busy, slot, active_portals(tab.portals, now), tab.portals_loading, tab.show_deleted, repaint);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak_text_colour()));
  ImGui::PushTextWrapPos(0);
  small_label(items, translate_or("request.send_request_note",
                                  "Opens your mail app with the portal link and message; the link is copied too."));
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  not_yet_section(items);
  empty_space(6);
  // Needs a finished listing: before the first answer an empty list means only that nothing is
  // known yet, and the table with its header is shown. When every portal is deleted and hidden,
  // the list itself is not empty, so the table appears without rows rather than this card.
  if (tab.portals_loaded && tab.portals.empty()) {
    empty_space(24);
    first_portal_card(items, slot, busy);
    return;
  }
  const float name_width = portal_name_width(ImGui::GetContentRegionAvail().x / pt_scale());
  std::size_t rows = 0;
  // Repeats the filter of portal_rows, because table_area needs the number of rows before the rows
  // are drawn.
  for (const records::Portal& p : tab.portals) rows += (tab.show_deleted || !p.revoked) ? 1 : 0;
  table_area("##request.portal_table", portal_row_width(name_width), rows, PORTAL_ROW_HEIGHT + 2 * ROW_MARGIN_Y,
             [&] { portal_table_header(items, name_width); },
             [&] { portal_rows(items, tab, now, busy, name_width, slot); });
}

void packages_tab(ItemTable& items, const RequestTab& tab, bool busy, PageSlot& slot, const RepaintHandle* repaint) {
  packages_heading(items, tab.packages_loading, busy, slot, repaint);
  empty_space(4);
  // As with the portals, the card waits for a completed listing, so it does not claim there are no
  // packages while the first one is still under way.
  if (tab.packages_loaded && tab.packages.empty()) {
    empty_space(24);
    no_packages_card(items);
    return;
  }
  const float sender_width = package_sender_width(ImGui::GetContentRegionAvail().x / pt_scale());
  table_area("##request.package_table", package_row_width(sender_width), tab.packages.size(),
             PACKAGE_ROW_HEIGHT + 2 * ROW_MARGIN_Y, [&] { package_table_header(items, sender_width); },
             [&] { package_rows(items, tab, busy, sender_width, slot); });
}

}  // namespace

// --- Values ---

std::int64_t requests_now() {
  const auto since = app_clock().wall_now().time_since_epoch();
  // Floors rather than truncates to whole seconds, then lifts a clock set before 1970 to 0, so
  // callers always get a value that is not negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// True while any of the three listings or another operation of the tab is running. Most buttons
// that start work are then disabled, though copying a portal's link, changing tabs and the deleted
// filter stay usable.
bool requests_busy(const RequestTab& tab) {
  return tab.status_loading || tab.portals_loading || tab.packages_loading || tab.busy;
}

// The portals an upload request can be sent for: enabled, not deleted and not yet expired, where
// no expiry date means no limit. The order of the list is kept. An empty result disables the send
// button in the toolbar.
std::vector<ActivePortal> active_portals(const std::vector<records::Portal>& portals, std::int64_t now) {
  std::vector<ActivePortal> out;
  for (const records::Portal& p : portals)
    if (p.enabled && !p.revoked && (!p.expires_at || *p.expires_at > now)) out.push_back({p.token, p.name});
  return out;
}

// The name column takes what the fixed columns leave. With 1000 points available it gets 1000 -
// 714 - 24 = 262. Below 898 points it stays at 160, the table becomes wider than the page, and
// table_area turns on sideways scrolling.
float portal_name_width(float available) { return std::max(available - PORTAL_OTHER_COLUMNS - 24, 160.0f); }
// The same rule for the sender column. Its minimum of 150 is reached at 794 points available.
float package_sender_width(float available) { return std::max(available - PACKAGE_OTHER_COLUMNS - 24, 150.0f); }
// The most a table's rows may take, from the height left below the header. The floor of 180 points
// wins in a low window, where the table then reaches past the space that is left.
float requests_table_height(float left) { return std::max(left - 12, 180.0f); }

// Ranks a plan from 0 to 3. Only the difference between 0 and the rest matters to
// draw_requests_body, which shows the plan notice in place of the tabs' content for 0.
int plan_tier(std::string_view plan) {
  switch (quarn::auth::parse_plan(std::string(plan))) {
    case quarn::auth::Plan::Basic: return 1;
    case quarn::auth::Plan::Premium: return 2;
    case quarn::auth::Plan::Max: return 3;
    case quarn::auth::Plan::Free: break;
  }
  return 0;
}

std::string packages_tab_label(std::size_t unseen) {
  if (unseen == 0) return translate_or("request.tab_packages", "Received packages");
  return translate_args("request.tab_packages_new", "Received packages ({n} new)", {{"n", std::to_string(unseen)}});
}

// One word at most, the strongest first: a deleted portal that is also disabled and expired reads
// "deleted". No value means the portal is live, and the name cell then gives the whole width to
// the name.
std::optional<std::string> portal_status_word(const records::Portal& portal, bool expired) {
  if (portal.revoked) return translate_or("request.deleted", "deleted");
  if (!portal.enabled) return translate_or("request.disabled", "disabled");
  if (expired) return translate_or("request.expired", "expired");
  return std::nullopt;
}

std::vector<std::string> package_sender_lines(const records::Package& package) {
  // A sender field holding only white space counts as missing, just like one that was not sent.
  auto trimmed = [](const std::optional<std::string>& v) {
    return v ? std::string(trim_white_space(*v)) : std::string();
  };
  const std::string name = trimmed(package.sender_name), email = trimmed(package.sender_email);
  const std::string unverified = translate_or("request.pkg_unverified", "unverified");
  std::vector<std::string> lines;
  // The result has two or three lines and is never empty, which package_row relies on when it
  // subtracts one from the count. A name with an e-mail gives the name, then the address marked
  // unverified, then the portal. An address alone moves up to the first line and the mark gets a
  // line of its own.
  if (!name.empty() && !email.empty()) {
    lines = {name, email + " \xC2\xB7 " + unverified};
  } else if (!name.empty()) {
    lines = {name};
  } else if (!email.empty()) {
    lines = {email, unverified};
  } else {
    lines = {translate_or("request.pkg_anonymous", "anonymous")};
  }
  lines.push_back(translate_args("request.pkg_via", "via {portal}", {{"portal", package.portal_name}}));
  return lines;
}

std::string package_status_text(records::PackageStatus status) {
  switch (status) {
    case records::PackageStatus::Uploading: return translate_or("request.pkg_status_uploading", "uploading");
    case records::PackageStatus::Complete: return translate_or("request.pkg_status_complete", "complete");
    case records::PackageStatus::Abandoned: return translate_or("request.pkg_status_abandoned", "incomplete");
    case records::PackageStatus::Other: break;
  }
  return "other";  // the hub sent a status this version does not know: the word stays as is
}

Rgba package_status_colour(records::PackageStatus status) {
  switch (status) {
    case records::PackageStatus::Uploading: return current_palette().warn;
    case records::PackageStatus::Complete: return current_palette().text;
    case records::PackageStatus::Abandoned: return current_palette().error;
    case records::PackageStatus::Other: break;
  }
  return weak_text_colour();
}

// Brings an unsigned byte count into the signed range that the size formatting takes. Anything
// from 2^63 up becomes 2^63 - 1, where a plain cast would turn it negative.
std::int64_t capped_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bytes, most));
}

std::string portal_expiry_text(const records::Portal& portal) {
  return portal.expires_at ? format_utc_datetime(*portal.expires_at) : translate_or("cloud.expiry_never", "never");
}

void draw_tooltip_text(ItemTable& items, const std::string& text) {
  ImGui::PushTextWrapPos(Metrics::tooltip_width * pt_scale());
  kit_label(items, text);
  ImGui::PopTextWrapPos();
}

std::vector<Crumb> picker_crumbs(std::string_view path) {
  std::vector<Crumb> out;
  std::string upto;
  std::size_t at = 0;
  // Runs while `at` is not past the end, so the last part is handled without a slash after it.
  // "a/b" gives the crumbs a with path "a" and b with path "a/b". Empty parts are skipped, so
  // "/a//b/" gives the same two, and an empty path gives none.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(at, slash - at);
    if (!name.empty()) {
      upto = upto.empty() ? std::string(name) : upto + "/" + std::string(name);
      out.push_back({std::string(name), upto});
    }
    at = slash + 1;
  }
  return out;
}

// --- Pieces ---

void request_tabs(ItemTable& items, const RequestTab& tab, PageSlot& slot) {
  // The colour is shared by both tabs; which one is active follows from tab.packages_tab alone.
  // Clicking the active tab still stores its action.
  const Rgba accent = current_palette().hyperlink;
  if (tab_button(items, "request.tab_portals", translate_or("request.tab_portals", "Portals"), !tab.packages_tab, accent))
    slot = page_act::ShowPortals{};
  ImGui::SameLine(0, 22 * pt_scale());
  if (tab_button(items, "request.tab_packages", packages_tab_label(tab.new_package_ids.size()), tab.packages_tab, accent))
    slot = page_act::ShowPackages{};
}

void sign_in_gate_buttons(ItemTable& items, bool signed_in, PageSlot& slot) {
  const std::string retry = translate_or("request.retry", "Retry");
  const std::string sign_in = translate_or("cloud.signin_button", "Sign in");
  const ImGuiStyle& style = ImGui::GetStyle();
  const float s = pt_scale();
  auto button_w = [&](const std::string& t) {
    return std::max(ImGui::CalcTextSize(t.c_str()).x + 2 * style.FramePadding.x, Metrics::interact_width * s);
  };
  // Both widths are worked out before either button is drawn, because the pair is centred as one
  // group. Retry is counted only when it will be drawn: without an account there is no session to
  // try again.
  centred(button_w(sign_in) + (signed_in ? button_w(retry) + style.ItemSpacing.x : 0));
  if (signed_in) {
    if (kit_button(items, "request.retry", retry)) slot = page_act::Refresh{};
    ImGui::SameLine();
  }
  if (kit_button(items, "cloud.signin_button", sign_in)) slot = page_act::SignIn{};
}

void sign_in_notice(ItemTable& items, bool signed_in, PageSlot& slot) {
  empty_space(24);
  const std::string heading = translate_or("request.signin_needed", "Sign in to your quarn account to request files.");
  // Measures in the heading's font and then leaves it, so that the wrapped texts below are
  // measured in the body font.
  ImGui::PushFont(fonts().heading);
  centred(ImGui::CalcTextSize(heading.c_str()).x);
  ImGui::PopFont();
  ImGui::PushTextWrapPos(0);
  heading_label(items, heading);
  if (signed_in) {
    empty_space(8);
    const std::string text = translate_or("request.session_rejected",
                                          "The server did not accept this account's sign-in \xE2\x80\x94 the session may "
                                          "have expired. Retry, or sign in again.");
    centred(ImGui::CalcTextSize(text.c_str()).x);
    kit_label(items, text);
  }
  ImGui::PopTextWrapPos();
  empty_space(12);
  sign_in_gate_buttons(items, signed_in, slot);
}

void requests_connecting(ItemTable& items, const std::optional<std::string>& error, PageSlot& slot,
                         const RepaintHandle* repaint) {
  if (cloud_connection_row(items, error, repaint, "request.retry")) slot = page_act::Refresh{};
}

void requests_locked_notice(ItemTable& items) {
  heading_label(items, translate_or("request.locked_title", "Request-files portals need a paid plan"));
  empty_space(6);
  ImGui::PushTextWrapPos(0);
  kit_label(items, translate_or("request.locked_body",
                                "A portal is a page where anyone can send files straight into your qCloud \xE2\x80\x94 no "
                                "account, no app. Available on Basic, Premium and Max."));
  ImGui::PopTextWrapPos();
  empty_space(8);
  link_label(items, "request.pricing_link", translate_or("request.pricing_link", "See plans \xE2\x86\x92"),
             site_url(SitePage::Pricing));
}

// The only notice that offers Retry; the warning below passes false and has just Dismiss. Both
// buttons are placed by notice_line.
void error_notice_row(ItemTable& items, std::string_view error, PageSlot& slot) {
  notice_line(items, "\xE2\x9C\x95 " + std::string(error), current_palette().error, true, slot);
}

void warning_notice_row(ItemTable& items, std::string_view warning, PageSlot& slot) {
  notice_line(items, "\xE2\x9A\xA0 " + std::string(warning), current_palette().warn, false, slot);
}

void success_line(ItemTable& items, std::string_view text) {
  ImGui::PushTextWrapPos(0);
  kit_label(items, "\xE2\x9C\x93 " + std::string(text));
  ImGui::PopTextWrapPos();
}

void portal_toolbar(ItemTable& items, bool busy, PageSlot& slot, const std::vector<ActivePortal>& active,
                    bool portals_loading, bool show_deleted, const RepaintHandle* repaint) {
  const float s = pt_scale();
  const float row_h = Metrics::interact_height * s;
  // Remembered because everything in this row is placed by hand from its top-left corner, and
  // because the cursor is brought back under it at the end.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  if (kit_button(items, "request.new_portal", translate_or("request.new_portal", "New portal"), !busy))
    slot = page_act::NewPortal{};
  ImGui::SameLine();
  // With no active portal the menu would have nothing to list, so its button is off then as well
  // as while the page is busy. Its hover text still appears.
  const bool can_send = !busy && !active.empty();
  const std::string send = translate_or("request.send_request", "Send upload request");
  if (kit_button(items, "request.send_request", send + " \xE2\x96\xBE", can_send)) ImGui::OpenPopup("##request.send_menu");
  hover_text(translate_or("request.send_request_note",
                          "Opens your mail app with the portal link and message; the link is copied too."));
  if (ImGui::BeginPopup("##request.send_menu")) {
    for (std::size_t i = 0; i < active.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      // The token, not the name, tells the entries apart, so two portals of the same name lead to
      // different requests.
      if (menu_entry(items, "request.send_to:" + active[i].token, active[i].name)) {
        slot = page_act::SendUploadRequest{active[i].token};
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    ImGui::EndPopup();
  }
  // Read after the popup has ended: ImGui then restores the parent window's last item, so this is
  // the right edge of the send button even while the menu is open.
  const float after_left = ImGui::GetItemRectMax().x;

  // From the right edge: ⟳, "Show deleted", and while listing "listing…" with its spinner.
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string deleted = translate_or("request.show_deleted", "Show deleted");
  const float refresh_w = refresh_width();
  // A checkbox is a square one frame high, then the inner spacing, then its label. The sum has to
  // be known before drawing because the group is laid out from the right edge.
  const float check_w = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(deleted.c_str()).x;
  float total = refresh_w + style.ItemSpacing.x + check_w;
  if (portals_loading) total += style.ItemSpacing.x + listing_width();
  // In a wide page the group ends at the right edge. In a narrow one it starts after the send
  // button and runs past the edge, which is preferred to covering the buttons on the left.
  const float x = std::max(after_left + style.ItemSpacing.x, right - total);
  // Centres a piece of height h in the row, measured from the row's start, so pieces of different
  // heights do not build up an offset along the line.
  auto mid = [&](float h) { ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y + (row_h - h) / 2)); };
  ImGui::SameLine();
  at_x(x);
  if (portals_loading) {
    mid(ImGui::GetFrameHeight());
    listing_indicator(items, repaint);
    ImGui::SameLine();
  }
  mid(ImGui::GetFrameHeight());
  // The checkbox writes to a local copy. The real flag is changed only by handling the action, and
  // the box shows the old value again until that has happened.
  bool shown = show_deleted;
  if (ImGui::Checkbox((deleted + "##request.show_deleted").c_str(), &shown)) slot = page_act::ToggleShowDeleted{};
  record_last(items, "request.show_deleted", "request.show_deleted", deleted);
  ImGui::SameLine();
  mid(32 * s);
  refresh_button(items, "request.refresh", busy, slot);
  // Puts the cursor one row down whatever the pieces left behind. The empty Dummy makes the move
  // count as an item, which ImGui expects after the cursor is set by hand and before the window or
  // group ends.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + row_h + style.ItemSpacing.y));
  ImGui::Dummy(ImVec2(0, 0));
}

void portal_table_header(ItemTable& items, float name_width) {
  ImGui::BeginGroup();
  const std::string titles[] = {
      translate_or("request.col_enabled", "On"),           translate_or("request.col_name", "Name"),
      translate_or("request.col_created", "Created"),      translate_or("request.col_expires", "Expires"),
      translate_or("request.col_dest", "Destination folder"), translate_or("request.col_recipients", "Recipients"),
      translate_or("request.col_packages", "Packages"),    std::string(),
      translate_or("cloud.column_actions", "Actions")};
  // Titles and widths are paired by position, so the two arrays must keep the same length and
  // order. A width of 0 in PORTAL_COLUMNS marks the stretching name column, which takes its width
  // from the caller.
  for (std::size_t i = 0; i < std::size(PORTAL_COLUMNS); ++i)
    header_cell(items, PORTAL_COLUMNS[i] == 0 ? name_width : PORTAL_COLUMNS[i], titles[i]);
  // The last cell left the line open with SameLine. Without this, what follows the header would go
  // to its right.
  ImGui::NewLine();
  ImGui::EndGroup();
}

void portal_row_menu(ItemTable& items, const records::Portal& portal, PageSlot& slot) {
  bool chosen = false;
  // The action is built for every entry but stored only for the one clicked. `chosen` gathers the
  // clicks so that the menu is closed once, after all the entries are drawn.
  auto pick = [&](bool clicked, PageAction action) {
    if (!clicked) return;
    slot = std::move(action);
    chosen = true;
  };
  pick(menu_entry(items, "request.copy_link", translate_or("request.copy_link", "Copy link")), page_act::CopyLink{portal.url});
  pick(menu_entry(items, "request.open_page", translate_or("request.open_page", "Open page")), page_act::OpenPage{portal.url});
  pick(menu_entry(items, "request.send_request", translate_or("request.send_request", "Send upload request")),
       page_act::SendUploadRequest{portal.token});
  ImGui::Separator();
  pick(menu_entry(items, "common.edit", translate_or("common.edit", "Edit")), page_act::EditPortal{portal.token});
  pick(menu_entry(items, "request.duplicate", translate_or("request.duplicate", "Duplicate")),
       page_act::DuplicatePortal{portal.token});
  // Offers just the change that makes sense for the present state, so the two entries never appear
  // together. The action carries the wanted value rather than a request to flip it.
  if (portal.enabled) {
    pick(menu_entry(items, "request.disable", translate_or("request.disable", "Disable")),
         page_act::SetEnabled{portal.token, false});
  } else {
    pick(menu_entry(items, "request.enable", translate_or("request.enable", "Enable")),
         page_act::SetEnabled{portal.token, true});
  }
  ImGui::Separator();
  pick(menu_entry(items, "common.delete", translate_or("common.delete", "Delete"), current_palette().error),
       page_act::AskDeletePortal{portal.token});
  if (chosen) ImGui::CloseCurrentPopup();
}

void portal_row_cells(ItemTable& items, const records::Portal& portal, bool expired, bool busy, float name_width,
                      PageSlot& slot) {
  const float s = pt_scale();
  const float H = PORTAL_ROW_HEIGHT;
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 weak = u32(weak_text_colour());
  const ImVec2 row_start = ImGui::GetCursorScreenPos();
  // On/off: off and disabled for a deleted portal whatever its flag says.
  cell(PORTAL_COLUMNS[0], H, [&](ImVec2 at, float, float h) {
    bool on = portal.enabled && !portal.revoked;
    centre_in(at, h, 22 * s);
    const bool locked = busy || portal.revoked;
    // The place in the item table where the switch will be recorded. When the row is locked,
    // everything from there on is marked disabled, so the table agrees with what ImGui shows.
    const std::size_t at_item = items.items().size();
    ImGui::BeginDisabled(locked);
    const SwitchResponse r = toggle_switch(items, "request.enabled:" + portal.token, on);
    ImGui::EndDisabled();
    if (locked) items.disable_from(at_item);
    // `on` is a local copy and the portal is const, so the record is not written here. The
    // conditions repeat the lock, so no action can leave a busy page or a deleted portal.
    if (r.changed && !busy && !portal.revoked) slot = page_act::SetEnabled{portal.token, on};
  });
  // Name: cut to the cell with the status word after it.
  cell(name_width, H, [&](ImVec2 at, float w, float h) {
    const std::optional<std::string> word = portal_status_word(portal, expired);
    float word_w = 0;
    if (word) {
      ImGui::PushFont(fonts().small);
      word_w = ImGui::CalcTextSize(word->c_str()).x + ImGui::GetStyle().ItemSpacing.x;
      ImGui::PopFont();
    }
    // The status word is measured first and keeps its full width; the name gets the rest. In a
    // 160-point cell with 50 taken by the word and its spacing, the name has 160 - 50 - 8 = 102.
    // The lower limit of 0 covers a word wider than the cell.
    const std::string name = fit_with_ellipsis(portal.name, std::max(0.0f, w - word_w - 8 * s));
    centre_in(at, h, ImGui::GetTextLineHeight());
    if (portal.revoked) {
      struck_label(items, name);
    } else {
      kit_label(items, name);
    }
    if (word) {
      ImGui::SameLine();
      ImGui::PushFont(fonts().small);
      const float small_h = ImGui::GetTextLineHeight();
      ImGui::PopFont();
      // Moves the smaller status word down so that it sits in the middle of the cell beside the
      // taller name, instead of being lined up with its top.
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + (h - small_h) / 2 + 1 * s));
      weak_small_label(items, *word);
    }
  });
  cell(PORTAL_COLUMNS[2], H, [&](ImVec2 at, float w, float h) { date_line(items, at, w, h, format_utc_datetime(portal.created_at), weak); });
  cell(PORTAL_COLUMNS[3], H, [&](ImVec2 at, float w, float h) { date_line(items, at, w, h, portal_expiry_text(portal), text); });
  cell(PORTAL_COLUMNS[4], H, [&](ImVec2 at, float w, float h) {
    cell_line(items, at, h, fit_with_ellipsis(portal.dest_path, w - 8 * s), text);
    ImGui::SetCursorScreenPos(at);
    // An invisible item over the whole cell gives the painted text something to be hovered. The
    // tooltip then shows the full path that the cell may have cut.
    ImGui::InvisibleButton("##dest", ImVec2(w, h));
    if (!portal.dest_path.empty()) hover_text(portal.dest_path);
  });
  cell(PORTAL_COLUMNS[5], H, [&](ImVec2 at, float w, float h) {
    // Trimmed for the cell, so a list of blanks shows a dash and gets no tooltip. The tooltip
    // itself shows the text as stored.
    const std::string recipients(trim_white_space(portal.notify_emails));
    cell_line(items, at, h, recipients.empty() ? std::string("\xE2\x80\x94") : fit_with_ellipsis(recipients, w - 8 * s), weak);
    ImGui::SetCursorScreenPos(at);
    ImGui::InvisibleButton("##recipients", ImVec2(w, h));
    if (!recipients.empty()) hover_text(portal.notify_emails);
  });
  cell(PORTAL_COLUMNS[6], H, [&](ImVec2 at, float w, float h) {
    cell_line(items, at, h, std::to_string(portal.packages), text);
    ImGui::SetCursorScreenPos(at);
    ImGui::InvisibleButton("##received", ImVec2(w, h));
    // The cell counts packages; their total size appears only on hover.
    hover_text(format_bytes(capped_bytes(portal.bytes)));
  });
  // The link: nothing for a deleted portal; it copies while the page is busy too.
  cell(PORTAL_COLUMNS[7], H, [&](ImVec2 at, float, float h) {
    if (portal.revoked) return;
    centre_in(at, h, ImGui::GetTextLineHeight() + 6 * s);
    if (flat_button(items, "request.copy:" + portal.token, std::string(icon_glyph(Icon::Clipboard)), true))
      slot = page_act::CopyLink{portal.url};
    hover_text(translate_or("request.copy_link", "Copy link"));
  });
  // Actions: the "•••" menu, closed while busy and for a deleted portal.
  cell(PORTAL_COLUMNS[8], H, [&](ImVec2 at, float, float h) {
    const bool enabled = !busy && !portal.revoked;
    centre_in(at, h, ImGui::GetTextLineHeight() + 6 * s);
    if (flat_button(items, "request.menu:" + portal.token, MORE, enabled)) ImGui::OpenPopup("##request.portal_menu");
    hover_text(translate_or("common.more_actions", "More actions"));
    // The popup is begun in the same cell and under the same row ID as the OpenPopup above, since
    // ImGui looks it up by both. The test comes first, so an open menu is not drawn once the page
    // turns busy, and no entry can then be clicked.
    if (enabled && ImGui::BeginPopup("##request.portal_menu")) {
      portal_row_menu(items, portal, slot);
      ImGui::EndPopup();
    }
  });
  ImGui::NewLine();
  // Sets the row's end from its start, so the cells' own heights do not add up to something else.
  // row_frame afterwards reserves the complete row.
  ImGui::SetCursorScreenPos(ImVec2(row_start.x, row_start.y + H * s));
}

void packages_heading(ItemTable& items, bool loading, bool busy, PageSlot& slot, const RepaintHandle* repaint) {
  const float s = pt_scale();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  // The heading, the spinner and the label are each centred by their own height in a row of 32
  // points, the least height of the refresh button at its end.
  const float row_h = 32 * s;
  ImGui::PushFont(fonts().heading);
  const float heading_h = ImGui::GetTextLineHeight();
  ImGui::PopFont();
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (row_h - heading_h) / 2));
  heading_label(items, translate_or("request.tab_packages", "Received packages"));
  if (loading) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y + (row_h - ImGui::GetFrameHeight()) / 2));
    const float x = ImGui::GetCursorScreenPos().x;
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + (row_h - 14 * s) / 2));
    spinner(14, repaint);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y + (row_h - ImGui::GetTextLineHeight()) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak_text_colour()));
    kit_label(items, translate_or("s3.listing", "listing\xE2\x80\xA6"));
    ImGui::PopStyleColor();
  }
  ImGui::SameLine();
  // Right-aligned, but never further left than the end of the heading or the listing label, so in
  // a narrow page the button moves out to the right instead of covering them.
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - refresh_width()), start.y));
  refresh_button(items, "request.pkg_refresh", busy, slot);
}

void package_table_header(ItemTable& items, float sender_width) {
  ImGui::BeginGroup();
  const std::string titles[] = {
      translate_or("request.pkg_col_sender", "Sender"),     translate_or("request.pkg_col_package", "Package"),
      translate_or("request.pkg_col_tag", "Tag"),           translate_or("request.pkg_col_status", "Status"),
      translate_or("request.pkg_col_received", "Received"), translate_or("request.pkg_col_files", "Files"),
      translate_or("request.pkg_col_size", "Size"),         translate_or("cloud.column_actions", "Actions")};
  // Follows the pattern of the portal header: positions pair the titles with PACKAGE_COLUMNS, and
  // the width 0 stands for the sender column.
  for (std::size_t i = 0; i < std::size(PACKAGE_COLUMNS); ++i)
    header_cell(items, PACKAGE_COLUMNS[i] == 0 ? sender_width : PACKAGE_COLUMNS[i], titles[i]);
  ImGui::NewLine();
  ImGui::EndGroup();
}

void package_menu(ItemTable& items, const records::Package& package, PageSlot& slot) {
  bool chosen = false;
  // The entry is skipped when the package has no folder path, as there is nothing to open. The
  // test also has to come before the path is read in the action.
  if (package.path && !package.path->empty() &&
      menu_entry(items, "request.pkg_open", translate_or("request.pkg_open", "Open in qCloud"))) {
    slot = page_act::OpenCloudFolder{*package.path};
    chosen = true;
  }
  // Packages that are uploading or complete get no Delete entry. An unknown status does get one,
  // so such a row can still be removed from the list.
  const bool deletable =
      package.status == records::PackageStatus::Abandoned || package.status == records::PackageStatus::Other;
  if (deletable && menu_entry(items, "common.delete", translate_or("common.delete", "Delete"), current_palette().error)) {
    slot = page_act::AskDeletePackage{package.id};
    chosen = true;
  }
  if (chosen) ImGui::CloseCurrentPopup();
}

void package_row(ItemTable& items, const records::Package& package, bool busy, float sender_width, PageSlot& slot) {
  const float s = pt_scale();
  const float H = PACKAGE_ROW_HEIGHT;
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 weak = u32(weak_text_colour());
  const ImVec2 row_start = ImGui::GetCursorScreenPos();
  // Sender: the lines stacked from the top, the first in the body text, the others small and weak;
  // the stack may use the row frame's margins.
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float w = sender_width * s, h = H * s;
    const std::vector<std::string> lines = package_sender_lines(package);
    ImFont* small = fonts().small ? fonts().small : ImGui::GetFont();
    const float main_size = 13 * s, minor_size = 11 * s;
    const float main_h = main_size * 1.17f, minor_h = minor_size * 1.17f;
    // The height of all lines together, with 1.17 times the font size taken per line. At scale 1,
    // three lines need 15.21 + 2 × 12.87 = 40.95 points. The stack is centred, so when it is
    // taller than the cell it grows equally above and below.
    const float stack = main_h + minor_h * static_cast<float>(lines.size() - 1);
    float y = at.y + (h - stack) / 2;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Takes the place of cell's clip, which would cut the stack at the row's content height. It
    // reaches into both margins but no further, so the neighbouring rows stay clear.
    dl->PushClipRect(ImVec2(at.x, at.y - ROW_MARGIN_Y * s), ImVec2(at.x + w - 4 * s, at.y + h + ROW_MARGIN_Y * s), true);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const float size = i == 0 ? main_size : minor_size;
      ImFont* font = i == 0 ? ImGui::GetFont() : small;
      const std::string shown = fit_in(font, size, lines[i], w - 8 * s);
      dl->AddText(font, size, ImVec2(at.x, y), i == 0 ? text : weak, shown.c_str());
      // The full line is recorded, not the cut one, so the item table does not depend on the
      // column's width.
      items.add_text(lines[i]);
      y += i == 0 ? main_h : minor_h;
    }
    dl->PopClipRect();
    // Drawing through the draw list did not move the cursor, so this one Dummy reserves the
    // column, and the SameLine after it leaves the line open as cell does.
    ImGui::Dummy(ImVec2(w, h));
    ImGui::SameLine(0, 0);
  }
  // Name: "(untitled)" for a blank one; the sender's message, when there is one, on hover.
  cell(PACKAGE_COLUMNS[1], H, [&](ImVec2 at, float w, float h) {
    // A name made only of white space counts as none. When there is a real name, it is shown as it
    // was sent, without trimming.
    const bool named = package.package_name && !trim_white_space(*package.package_name).empty();
    const std::string name = named ? *package.package_name : translate_or("request.untitled", "(untitled)");
    cell_line(items, at, h, fit_with_ellipsis(name, w - 8 * s), text);
    ImGui::SetCursorScreenPos(at);
    ImGui::InvisibleButton("##name", ImVec2(w, h));
    if (package.message && !trim_white_space(*package.message).empty()) tooltip_text(items, *package.message);
  });
  cell(PACKAGE_COLUMNS[2], H, [&](ImVec2 at, float w, float h) {
    if (package.tag && !package.tag->empty()) cell_line(items, at, h, fit_with_ellipsis(*package.tag, w - 8 * s), weak);
  });
  // Status: its word in its colour; the hub's error text, when there is one, on hover.
  cell(PACKAGE_COLUMNS[3], H, [&](ImVec2 at, float w, float h) {
    cell_line(items, at, h, package_status_text(package.status), u32(package_status_colour(package.status)));
    ImGui::SetCursorScreenPos(at);
    ImGui::InvisibleButton("##status", ImVec2(w, h));
    if (package.error && !package.error->empty()) tooltip_text(items, *package.error);
  });
  cell(PACKAGE_COLUMNS[4], H, [&](ImVec2 at, float w, float h) {
    date_line(items, at, w, h, format_utc_datetime(package_sort_key(package)), weak);
  });
  cell(PACKAGE_COLUMNS[5], H, [&](ImVec2 at, float w, float h) {
    cell_line(items, at, h, std::to_string(package.files), text);
    ImGui::SetCursorScreenPos(at);
    ImGui::InvisibleButton("##files", ImVec2(w, h));
    // Sets the announced file count and size against the received ones that the Files and Size
    // columns show, so an incomplete upload can be recognised.
    hover_text(translate_args("request.pkg_declared", "Announced: {files} files, {size}",
                              {{"files", std::to_string(package.declared_files)},
                               {"size", format_bytes(capped_bytes(package.declared_bytes))}}));
  });
  package_size_cell(items, PACKAGE_COLUMNS[6], H, capped_bytes(package.bytes));
  // The size cell is not drawn through cell here, so the line is joined by hand without a gap.
  // Leaving this out would put the Actions cell on the next line or a spacing too far right.
  ImGui::SameLine(0, 0);
  cell(PACKAGE_COLUMNS[7], H, [&](ImVec2 at, float, float h) {
    centre_in(at, h, ImGui::GetTextLineHeight() + 6 * s);
    // The package id goes into the button's identity. The popup's name is the same in every row
    // and is kept apart by the row number that package_rows pushes.
    if (flat_button(items, "request.pkg_menu:" + package.id, MORE, !busy)) ImGui::OpenPopup("##request.package_menu");
    hover_text(translate_or("common.more_actions", "More actions"));
    if (!busy && ImGui::BeginPopup("##request.package_menu")) {
      package_menu(items, package, slot);
      ImGui::EndPopup();
    }
  });
  ImGui::NewLine();
  ImGui::SetCursorScreenPos(ImVec2(row_start.x, row_start.y + H * s));
}

void draw_received_package_summary(ItemTable& items, const records::Package& package,
                                   std::vector<std::string>& folders_to_open) {
  const bool named = package.package_name && !trim_white_space(*package.package_name).empty();
  const std::string title = named ? *package.package_name : translate_or("request.untitled", "(untitled)");
  const std::string line = package_sender(package) + " \xE2\x80\x94 " + title;
  kit_label(items, fit_with_ellipsis(line, ImGui::GetContentRegionAvail().x));
  weak_small_label(items, package_files_text(package));
  weak_small_label(items, format_utc_datetime(package_sort_key(package)));
  // The click adds the path to the caller's list instead of filling a page slot, so this can be
  // drawn where no slot exists. The package id in the button's key keeps several summaries in one
  // window apart.
  if (package.path && !package.path->empty() &&
      kit_button(items, "request.pkg_open:" + package.id, translate_or("request.pkg_open", "Open in qCloud")))
    folders_to_open.push_back(*package.path);
}

void picker_breadcrumb(ItemTable& items, std::string_view path, PageSlot& slot) {
  const float s = pt_scale();
  // The parts of the path stand 2 points apart. same_line_if_fits reads the same style value, so
  // its wrapping decision already includes this.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2 * s, ImGui::GetStyle().ItemSpacing.y));
  const std::vector<Crumb> crumbs = picker_crumbs(path);
  // Labels sit in the middle of the buttons' height.
  const auto centred_label = [&] {
    // On a line after a button the text already stands a frame padding down.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                         std::max(0.0f, (Metrics::interact_height * s - ImGui::GetFrameHeight()) / 2));
  };
  // With no crumbs the root is the folder being shown, so it is a plain strong label and cannot be
  // clicked. In deeper folders it is a button that browses to the empty path.
  if (crumbs.empty()) {
    ImGui::AlignTextToFramePadding();
    strong_label(items, "Cloud/");
  } else if (kit_button(items, "request.pick_root", "Cloud/")) {
    slot = page_act::BrowseFolder{""};
  }
  // For "photos/2024" this draws a button for photos, a weak slash and then 2024 as a strong
  // label. The last crumb is the current folder, so it gets neither a button nor a slash, and the
  // loop ends there. A crumb that does not fit starts a new line.
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    const bool last = i + 1 == crumbs.size();
    const float width = ImGui::CalcTextSize(crumbs[i].name.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
    same_line_if_fits(width);
    if (last) {
      centred_label();
      strong_label(items, crumbs[i].name);
      break;
    }
    ImGui::PushID(static_cast<int>(i));
    if (kit_button(items, "request.crumb:" + crumbs[i].path, crumbs[i].name)) slot = page_act::BrowseFolder{crumbs[i].path};
    ImGui::PopID();
    ImGui::SameLine();
    centred_label();
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak_text_colour()));
    kit_label(items, "/");
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleVar();
}

void delete_confirm_buttons(ItemTable& items, bool take_focus, PageSlot& slot, PageAction confirm, PageAction cancel) {
  const DialogKeys keys = dialog_key_actions({});
  if (take_focus) ImGui::SetWindowFocus();
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(current_palette().error));
  const bool remove = kit_button(items, "common.delete", translate_or("common.delete", "Delete"));
  ImGui::PopStyleColor();
  // Must directly follow the Delete button, because GetItemID names the item drawn last. It also
  // comes before the focus is read below, so that reading sees the focus just given.
  if (take_focus) ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
  const bool remove_focused = ImGui::IsItemFocused();
  const bool remove_key = keyboard_activated();
  ImGui::SameLine();
  const bool keep = kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"));
  const bool keep_focused = ImGui::IsItemFocused();
  const bool keep_key = keyboard_activated();
  // `confirm` and `cancel` are copied here and moved only below, because one frame can reach both
  // the button's branch and the key's.
  if (remove || remove_key) slot = confirm;
  if (keep || keep_key) slot = cancel;
  // Without the two focus tests, Enter on a focused Cancel button would first store the cancel
  // action and then be overwritten by the deletion.
  if (keys.confirm && !remove_focused && !keep_focused) slot = std::move(confirm);
  // Comes last so that Escape wins over anything else pressed or clicked in the same frame.
  if (keys.cancel) slot = std::move(cancel);
}

void draw_delete_package_body(RequestTab& tab, GuiApp& app, PageSlot& slot) {
  const float s = pt_scale();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360 * s);
  kit_label(app.items, translate_or("request.pkg_delete_body",
                                    "Its files are removed from your qCloud and the package disappears from this list."));
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8 * s));
  // Focus goes to Delete only while the tab's focus request names this window. Nothing here clears
  // the request.
  delete_confirm_buttons(app.items, tab.focus_request == RequestFocus::DeletePackage, slot,
                         page_act::ConfirmDeletePackage{}, page_act::CancelDeletePackage{});
}

void draw_requests_body(RequestTab& tab, GuiApp& app, bool window_open, bool signed_in, PageSlot& slot) {
  ItemTable& items = app.items;
  // Marks where this page's entries begin in the item table, so those recorded by other parts of
  // the frame are left alone at the end.
  const std::size_t first = items.items().size();
  const bool busy = requests_busy(tab);
  const RepaintHandle* repaint = &app.repaint;
  // Everything up to EndDisabled stops reacting while a window is open above the page. Inner
  // BeginDisabled(false) calls cannot switch a part back on, since ImGui keeps an outer disabled
  // state.
  ImGui::BeginDisabled(window_open);
  request_tabs(items, tab, slot);
  empty_space(6);
  separator_6();
  // The views are tested in this order because each needs the one before: the status can be had
  // only with an accepted sign-in, and the plan can be read only from a status. tab.status is
  // therefore set in all later branches.
  if (!signed_in || tab.sign_in_rejected) {
    empty_space(32);
    card_frame("request.signin", [&] {
      const float top = ImGui::GetCursorScreenPos().y;
      sign_in_notice(items, signed_in, slot);
      const float used = ImGui::GetCursorScreenPos().y - top;
      // Fills the card up to at least 138 points. If the notice used 100, a Dummy of 38 follows; a
      // taller notice gets none.
      if (used < (150 - 12) * pt_scale()) ImGui::Dummy(ImVec2(0, (150 - 12) * pt_scale() - used));
    }, 6);
  } else if (!tab.status) {
    empty_space(24);
    card_frame("request.connecting", [&] { requests_connecting(items, tab.error, slot, repaint); }, 6);
  } else if (plan_tier(tab.status->plan) == 0) {
    empty_space(24);
    card_frame("request.locked", [&] { requests_locked_notice(items); }, 18);
  } else {
    // One banner at most: an error hides a warning, and a warning hides a success message. The
    // tab's content is drawn below it in every case.
    if (tab.error) {
      card_frame("request.error", [&] { error_notice_row(items, *tab.error, slot); }, 6, false, 0, ERROR_TINT);
      empty_space(6);
    } else if (tab.warning) {
      card_frame("request.warning", [&] { warning_notice_row(items, *tab.warning, slot); }, 6, false, 0, WARNING_TINT);
      empty_space(6);
    } else if (tab.info) {
      card_frame("request.success", [&] { success_line(items, *tab.info); }, 6, false, 0, SUCCESS_TINT);
      empty_space(6);
    }
    if (tab.packages_tab) {
      packages_tab(items, tab, busy, slot, repaint);
    } else {
      portals_tab(items, tab, busy, slot, repaint);
    }
  }
  ImGui::EndDisabled();
  // BeginDisabled affects only ImGui, so the recorded entries are switched off separately. This
  // also reaches those that other helpers added without looking at ImGui's flags.
  if (window_open) items.disable_from(first);
}

}  // namespace quarn::gui
