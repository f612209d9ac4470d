/*
 * Draws the sidebar from top to bottom: the header, the scrolling page list, the account chip and
 * the Settings entry. Each row is drawn from the application's current fields, and a click then
 * changes those fields, so rows already drawn are out of date until the next frame. The sidebar
 * therefore compares the selection before and after and asks for a repaint when it moved. Markers
 * are painted straight into the window's draw list and entered in the item table by hand. Sizes
 * are written in points and multiplied by pt_scale for ImGui.
 */
#include "gui/pages/sidebar.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/account/avatar_download.hpp"
#include "gui/format/format.hpp"
#include "gui/format/initials.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/app_icon.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/plan_panel.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/icons.hpp"

namespace quarn::gui {
namespace {

constexpr Rgba ACTIVITY_GREEN{60, 180, 75, 255};
constexpr Rgba BADGE_WHITE{255, 255, 255, 255};
// The longest label the chip passes on uncut; it is applied after escaping, so the escapes count
// towards it.
constexpr std::size_t ACCOUNT_CHIP_CHARS = 22;

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

enum class Entry { Start, Contacts, Send, Receive, Requests, Cloud, Storages, Activity, Speedtest };

// The key serves twice: it looks up the translation and names the entry in the item table. The
// English text is the fallback.
struct NavEntry {
  Entry entry;
  const char* key;
  const char* english;
  std::string_view glyph;
};

// The order of the list; the icon font is never loaded here, so each carries its Unicode form.
const NavEntry NAV[] = {
    {Entry::Start, "nav.start", "Start", "\u2302"},
    {Entry::Contacts, "nav.contacts", "Contacts", icon_glyph(Icon::People)},
    {Entry::Send, "lan.send", "Send", "\u2B06"},
    {Entry::Receive, "lan.receive", "Receive", "\u2B07"},
    {Entry::Requests, "request.title", "Request files", icon_glyph(Icon::Inbox)},
    {Entry::Cloud, "cloud.title", "qCloud", "\u2601"},
    {Entry::Storages, "nav.connections", "Storages", icon_glyph(Icon::Package)},
    {Entry::Activity, "nav.activity", "Activity", "\u2195"},
    {Entry::Speedtest, "nav.speedtest", "Speedtest", "\u26A1"},
};

// True while a view is shown in place of a tab. The page number keeps its value meanwhile, so the
// tab's highlight must be held back.
bool covered(const GuiApp& app) {
  return app.show_settings || app.show_activity || app.show_start || app.show_speedtest || app.show_contacts;
}

bool tab_highlighted(const GuiApp& app, std::uint8_t page) { return !covered(app) && app.page == page; }

// Views answer from their own flag, tabs from the page number. A new entry needs a case here and
// in choose, or it would never light up or react to a click.
bool highlighted(const GuiApp& app, Entry e) {
  switch (e) {
    case Entry::Start:
      return app.show_start;
    case Entry::Contacts:
      return app.show_contacts;
    case Entry::Send:
      return tab_highlighted(app, PAGE_SEND);
    case Entry::Receive:
      return tab_highlighted(app, PAGE_RECEIVE);
    case Entry::Requests:
      return tab_highlighted(app, PAGE_REQUESTS);
    case Entry::Cloud:
      return tab_highlighted(app, PAGE_CLOUD);
    case Entry::Storages:
      return tab_highlighted(app, PAGE_CONNECTIONS);
    case Entry::Activity:
      return app.show_activity;
    case Entry::Speedtest:
      return app.show_speedtest;
  }
  return false;
}

// Mirrors highlighted: the entries lit by a flag open a view through that flag's member pointer,
// and the others switch the page.
void choose(GuiApp& app, Entry e) {
  switch (e) {
    case Entry::Start:
      return open_view(app, &GuiApp::show_start);
    case Entry::Contacts:
      return open_view(app, &GuiApp::show_contacts);
    case Entry::Send:
      return switch_page(app, PAGE_SEND);
    case Entry::Receive:
      return switch_page(app, PAGE_RECEIVE);
    case Entry::Requests:
      return switch_page(app, PAGE_REQUESTS);
    case Entry::Cloud:
      return switch_page(app, PAGE_CLOUD);
    case Entry::Storages:
      return switch_page(app, PAGE_CONNECTIONS);
    case Entry::Activity:
      return open_view(app, &GuiApp::show_activity);
    case Entry::Speedtest:
      return open_view(app, &GuiApp::show_speedtest);
  }
}

// The entry's corners in ImGui's pixels, kept so that markers can be placed on it after it is
// drawn.
struct EntryRect {
  ImVec2 min, max;
  bool clicked = false;
};

// One entry, full width and 34 pt tall; recorded under its key.
EntryRect nav_item(GuiApp& app, const char* key, std::string_view label, std::string_view glyph, bool selected) {
  const NavItemResponse r = sidebar_nav_item(app.items, key, selected, app.sidebar_collapsed, glyph, label);
  return {ImVec2(r.rect.x, r.rect.y), ImVec2(r.rect.x + r.rect.width, r.rect.y + r.rect.height), r.clicked};
}

// The badge position is worked out in points, so the pixels are divided by the scale and the
// result multiplied back. At scale 2, an expanded entry with its left edge at 20 and its middle at
// 100 gives (10 + 26) * 2 = 72 across and (50 - 9) * 2 = 82 down.
ImVec2 spot(const EntryRect& r, bool collapsed) {
  const float s = pt_scale();
  const BadgeSpot b = badge_spot(r.min.x / s, (r.max.x - r.min.x) / s, (r.min.y + r.max.y) / 2 / s, collapsed);
  return {b.x * s, b.y * s};
}

// The dot takes no layout space. It is recorded as a point of zero size at its centre.
void activity_dot(GuiApp& app, const EntryRect& r, const char* id) {
  const ImVec2 c = spot(r, app.sidebar_collapsed);
  ImGui::GetWindowDrawList()->AddCircleFilled(c, 4 * pt_scale(), col(ACTIVITY_GREEN));
  app.items.add_item({id, "", "", {c.x, c.y, 0, 0}, true});
}

// A count of 0 gives an empty text, and then nothing is drawn or recorded.
void nav_badge(GuiApp& app, const EntryRect& r, std::uint32_t count, const char* id) {
  const std::string text = badge_text(count);
  if (text.empty()) return;
  const float s = pt_scale();
  const ImVec2 c = spot(r, app.sidebar_collapsed);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddCircleFilled(c, 7 * s, col(current_palette().error));
  // Text drawn by hand needs its font named: the default one if set, else the current one. The
  // size is measured with the same font, so the number sits in the middle of the circle.
  ImFont* font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
  const ImVec2 size = font->CalcTextSizeA(9 * s, 1e9f, 0, text.c_str());
  draw->AddText(font, 9 * s, ImVec2(c.x - size.x / 2, c.y - size.y / 2), col(BADGE_WHITE), text.c_str());
  app.items.add_item({id, "", text, {c.x, c.y, 0, 0}, true});
}

// Collapsed, the header is one button that expands the sidebar: the application icon, or a menu
// sign while there is no icon to draw. Expanded, it is the product name, which collapses the
// sidebar on a click, and the menu button at the right.
void draw_header(GuiApp& app, Frame& frame) {
  if (app.sidebar_collapsed) {
    if (auto icon = draw_app_icon(app, frame)) {
      if (app_icon_button(app.items, *icon)) app.sidebar_collapsed = false;
    } else if (ImGui::Button("\u2630##expand")) {
      app.sidebar_collapsed = false;
    }
    return;
  }
  const float s = pt_scale();
  const float start_y = ImGui::GetCursorPosY();
  // Centres the name in a row 30 points high, taking its line as 1.2 times the 22 point size: (30
  // - 26.4) / 2 leaves 1.8 points above it.
  ImGui::SetCursorPosY(start_y + (30 * s - 22 * s * 1.2f) / 2);
  sized_text(app.items, "Quarn", 22, current_palette().text, fonts().heading);
  // The rectangle and the hover test below both refer to the name just drawn, so they must come
  // before the next item.
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  app.items.add_item({"sidebar.product_name", "", "Quarn", {min.x, min.y, size.x, size.y}, true});
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.sidebar_collapsed = true;
  }
  ImGui::SameLine();
  // Puts the 30 point button at the right edge, but never left of the cursor, so it does not cover
  // the name when the sidebar is narrow.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 30 * s));
  // The name was moved down to centre it; the button starts from the row's top again.
  ImGui::SetCursorPosY(start_y);
  menu_icon_button(app.items, app.sidebar_collapsed);
}

void draw_nav_list(GuiApp& app) {
  // A transfer marks only the page it was started for, so at most one of the two dots is drawn.
  const bool send_dot = app.transfer_running && app.transfer_page == PAGE_SEND;
  const bool receive_dot = app.transfer_running && app.transfer_page == PAGE_RECEIVE;
  for (const NavEntry& e : NAV) {
    // An unset choice counts as shown; only an explicit off removes the entry.
    if (e.entry == Entry::Start && !app.settings.show_start_page.value_or(true)) continue;
    const std::string label = translate_or(e.key, e.english);
    const EntryRect r = nav_item(app, e.key, label, e.glyph, highlighted(app, e.entry));
    switch (e.entry) {
      case Entry::Contacts:
        nav_badge(app, r, app.unread_chat_badge, "badge.contacts");
        break;
      case Entry::Send:
        if (send_dot) activity_dot(app, r, "dot.send");
        break;
      case Entry::Receive:
        if (receive_dot) activity_dot(app, r, "dot.receive");
        // The badge and the dot share one spot. Drawn second and with a radius of 7 against 4
        // points, the badge covers the dot when both apply.
        nav_badge(app, r, app.receive_badge, "badge.receive");
        break;
      case Entry::Requests:
        nav_badge(app, r, app.new_packages_badge, "badge.requests");
        break;
      default:
        break;
    }
    // Runs after the entry and its markers are drawn, so the new highlight is seen from the next
    // frame.
    if (r.clicked) choose(app, e.entry);
    // The extra gaps split the list into groups after these three entries.
    if (e.entry == Entry::Contacts || e.entry == Entry::Requests || e.entry == Entry::Storages) space(8);
  }
}

// Above the chip while open: the account and plan panel, at least 260 points wide inside the
// popup's margins. A click on the chip opens or closes it; a click elsewhere or Escape closes it.
void account_popup(GuiApp& app, Frame& frame, bool chip_clicked, ImVec2 chip_min, float chip_width) {
  constexpr const char* POPUP = "account-popup";
  if (chip_clicked) {
    if (ImGui::IsPopupOpen(POPUP))
      ImGui::CloseCurrentPopup();
    else
      ImGui::OpenPopup(POPUP);
  }
  // The pivot (0, 1) ties the popup's bottom left corner to the chip's top left, so it grows
  // upwards however tall the panel is. The position must be set before the popup begins.
  ImGui::SetNextWindowPos(chip_min, ImGuiCond_Always, ImVec2(0, 1));
  // EndPopup may be called only after a BeginPopup that returned true, hence the return here.
  if (!ImGui::BeginPopup(POPUP)) return;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) ImGui::CloseCurrentPopup();
  // As wide as the chip, less the popup's own margins, and at least 260 points.
  plan_panel_host(app, frame, chip_width - 2 * ImGui::GetStyle().WindowPadding.x);
  ImGui::EndPopup();
}

// The account chip: the round avatar (the picture, else the initials on the name's colour, or "?"
// and "…" on grey with nobody signed in), the label and a small chevron; collapsed, only a larger
// avatar with the label as its tooltip. A click opens the account popup.
void account_chip(GuiApp& app, Frame& frame) {
  const float s = pt_scale();
  const SignInState state = app.sign_in.copy();
  const bool someone = state.account_id.has_value();
  // A tag is passed on only with an account present, so one still held in the tag view is not
  // shown for a signed-out user.
  const std::string name = account_chip_text(state, someone ? app.tag_view.my_tag : std::nullopt);
  // ImGui does not accept an invisible button of zero width, so at least one pixel is kept.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const bool clicked = ImGui::InvisibleButton("##account_chip", ImVec2(width, 34 * s));
  // Hover and rectangle belong to the invisible button, which is the chip's only layout item. They
  // are read at once and used for everything painted on top.
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  if (hovered) draw->AddRectFilled(min, max, col(p.hovered.weak_bg_fill), 5 * s);
  const float cy = (min.y + max.y) / 2;
  const float radius = (app.sidebar_collapsed ? 14 : 12) * s;
  const ImVec2 centre(app.sidebar_collapsed ? (min.x + max.x) / 2 : min.x + 6 * s + radius, cy);
  // The texture is asked for only with an account present. A missing picture and an id of 0 both
  // lead to the letters below.
  const std::optional<std::uintptr_t> picture = someone ? avatar_texture_id(app, frame) : std::nullopt;
  if (picture && *picture != 0) {
    draw->AddImageRounded(reinterpret_cast<ImTextureID>(*picture), ImVec2(centre.x - radius, cy - radius),
                          ImVec2(centre.x + radius, cy + radius), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, radius);
  } else {
    // The colour index is computed from the name, so the same name keeps its colour from frame to
    // frame.
    const AvatarColour c = someone ? AVATAR_PALETTE[avatar_colour_index(state.name)] : AVATAR_NOBODY;
    draw->AddCircleFilled(centre, radius, IM_COL32(c.r, c.g, c.b, 255), 32);
    const std::string letters = someone ? avatar_initials(state.name) : state.signing_in ? "\u2026" : "?";
    ImFont* font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
    const float size = radius * 0.95f;
    const ImVec2 isize = font->CalcTextSizeA(size, 1e9f, 0, letters.c_str());
    draw->AddText(font, size, ImVec2(centre.x - isize.x / 2, cy - isize.y / 2), IM_COL32(255, 255, 255, 255),
                  letters.c_str());
    app.items.add_item({"sidebar.avatar", "", letters, {centre.x - radius, cy - radius, 2 * radius, 2 * radius}, false});
  }
  if (app.sidebar_collapsed) {
    if (hovered) ImGui::SetTooltip("%s", name.c_str());
  } else {
    ImFont* font = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont();
    const float text_x = centre.x + radius + 6 * s;
    const ImVec2 nsize = font->CalcTextSizeA(14 * s, 1e9f, 0, name.c_str());
    draw->AddText(font, 14 * s, ImVec2(text_x, cy - nsize.y / 2), col(p.text), name.c_str());
    // Text painted through the draw list does not reach the item table by itself, so it is added
    // here.
    app.items.add_text(name);
    // The chevron, 3 points after the label, if the row has room for it.
    const float cx = text_x + nsize.x + 3 * s + 5 * s;
    // The chevron's centre lies 8 points after the label, with 5 more kept to its right. At scale
    // 1, a label from 40 to 140 puts the centre at 148, and the chip must reach at least 153;
    // otherwise the chevron is left out.
    if (cx + 5 * s <= max.x) {
      const ImVec4 dim = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
      draw->AddTriangleFilled(ImVec2(cx - 3.5f * s, cy - 2 * s), ImVec2(cx + 3.5f * s, cy - 2 * s), ImVec2(cx, cy + 3 * s),
                              ImGui::GetColorU32(dim));
    }
  }
  app.items.add_item({"sidebar.account", "", name, {min.x, min.y, max.x - min.x, max.y - min.y}, true});
  // Comes last, because the popup begins a window of its own and the chip's drawing must be
  // finished by then.
  account_popup(app, frame, clicked, min, max.x - min.x);
}

}  // namespace

// Keeps the text to two characters so that it fits the small circle: 9 gives "9", and 10 or more
// gives "9+".
std::string badge_text(std::uint32_t count) {
  if (count == 0) return "";
  if (count >= 10) return "9+";
  return std::to_string(count);
}

// All values are in points, and the result is the marker's centre, 9 points above the entry's
// middle. Expanded, it depends on the left edge alone; collapsed, it is 10 right of the middle, so
// left 8 and width 40 give 38.
BadgeSpot badge_spot(float left, float width, float centre_y, bool collapsed) {
  return {collapsed ? left + width / 2 + 10 : left + 26, centre_y - 9};
}

// A sign-in under way wins over everything else, even over an account already present. After that
// a claimed tag is preferred to the provider's name.
std::string account_chip_text(const SignInState& s, const std::optional<std::string>& tag) {
  if (s.signing_in) return translate_or("settings.signing_in", "Signing in\u2026");
  if (!s.account_id) return translate_or("settings.not_signed_in", "Not signed in");
  // The name and the tag are the provider's and the hub's texts: escaped before they are cut.
  return ellipsize(escape_unsafe_chars(tag ? "@" + *tag : s.name), ACCOUNT_CHIP_CHARS);
}

void draw_sidebar(GuiApp& app, Frame& frame) {
  // Taken before anything can be clicked, for the comparison at the end.
  const SelectionMark before = selection_mark(app);
  draw_header(app, frame);
  space(14);
  // Leaves 118 points below the list for the chip and the Settings entry, but gives the list at
  // least 120. With 600 points free it gets 482; with 200 free it gets 120 rather than 82.
  const float list_height = std::max(120 * pt_scale(), ImGui::GetContentRegionAvail().y - 118 * pt_scale());
  // Expanded, a bar shows when the entries do not all fit, so the ones below are seen to be there;
  // the collapsed strip scrolls by the wheel alone, as a bar would take most of its width.
  const ImGuiWindowFlags flags = app.sidebar_collapsed ? ImGuiWindowFlags_NoScrollbar : ImGuiWindowFlags_None;
  ImGui::BeginChild("sidebar-nav", ImVec2(0, list_height), false, flags);
  draw_nav_list(app);
  // ImGui sizes the scroll range from the last frame's list: on the first frame, or when the Start
  // entry comes or goes, the bar is a frame behind, so ask for the frame that catches it up.
  const float list_bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
  const float overflow = std::max(0.0f, list_bottom - ImGui::GetWindowHeight());
  // The half pixel of tolerance keeps rounding from asking for a repaint in every frame.
  if (std::abs(overflow - ImGui::GetScrollMaxY()) > 0.5f) app.repaint.request();
  // Must be called whatever BeginChild returned, and before the chip, which belongs to the outer
  // window.
  ImGui::EndChild();
  account_chip(app, frame);
  const EntryRect settings = nav_item(app, "settings.title", translate_or("settings.title", "Settings"),
                                      icon_glyph(Icon::Gear), app.show_settings);
  if (settings.clicked) open_view(app, &GuiApp::show_settings);
  // The list's highlights were drawn before the clicks took effect, so a changed selection needs
  // one more frame to show.
  if (selection_mark(app) != before) app.repaint.request();
}

}  // namespace quarn::gui
