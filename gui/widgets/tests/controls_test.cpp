/*
 * Runs widgets and view helpers through whole ImGui frames, then checks what they return, which
 * items and texts they record, and what they write to the settings. A test puts its calls in a
 * draw lambda; frame_with runs it in a fixed window, and click aims at the rectangle that an
 * earlier frame recorded. An item must therefore have been drawn before it can be clicked, and
 * click needs a lambda that draws it again.
 */
#include "gui/widgets/controls.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/app/view_helpers.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/palette.hpp"
#include "signal/limits.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Frames whose body draws `draw` inside one window at the top left.
void frame_with(GuiFrames& f, const std::function<void(GuiApp&)>& draw) {
  f.run_frame_with([&](GuiApp& app, Frame&) {
    // The registry then holds just what this frame's draw records, so a null find() afterwards
    // proves that the item was not drawn.
    app.items.clear();
    // A fixed place and size keep item rectangles steady between frames, so a position read from
    // one frame still hits the item in the next.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("controls");
    draw(app);
    ImGui::End();
  });
}

// Clicks the item with this id in frames drawn by `draw`.
void click(GuiFrames& f, const std::string& id, const std::function<void(GuiApp&)>& draw) {
  const KitItem* item = f.app().items.find(id);
  // A fatal assertion returns from this helper only; the calling test runs on.
  ASSERT_NE(item, nullptr) << id;
  // The item is read before the next frame, because frame_with clears the registry. A 40 by 22
  // item is hit 20 right of and 11 below its corner.
  f.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
  // Three frames make one click: ImGui sees the mouse over the item, then the press, then the
  // release, which is when a button normally fires.
  frame_with(f, draw);
  f.mouse_button(true);
  frame_with(f, draw);
  f.mouse_button(false);
  frame_with(f, draw);
}

TEST(Controls, SwitchFlipsItsFlagOncePerClickAndSlidesWithFrames) {
  GuiFrames f;
  bool on = false;
  int changes = 0;
  const auto draw = [&](GuiApp& app) {
    // This runs in all three frames of a click, so a count of 1 shows that the change is reported
    // in a single frame and not while the button is held.
    if (toggle_switch(app.items, "s", on, &app.repaint).changed) ++changes;
  };
  frame_with(f, draw);
  const KitItem* item = f.app().items.find("s");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->rect.width, 40);
  EXPECT_EQ(item->rect.height, 22);
  click(f, "s", draw);
  EXPECT_TRUE(on);
  EXPECT_EQ(changes, 1);
  // The knob asks for frames while it slides and stops asking once it arrived.
  const auto asked = f.app().repaint.requests();
  EXPECT_GT(asked, 0u);
  // Ten frames give the knob time to arrive. The count is then compared across one further frame,
  // not with zero.
  for (int i = 0; i < 10; ++i) frame_with(f, draw);
  const auto settled = f.app().repaint.requests();
  frame_with(f, draw);
  EXPECT_EQ(f.app().repaint.requests(), settled);
  click(f, "s", draw);
  EXPECT_FALSE(on);
  EXPECT_EQ(changes, 2);
}

// WCAG's contrast ratio of two colours (an ImGui vertex colour against a palette colour).
double contrast(ImU32 c, Rgba page) {
  const auto luminance = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 0.2126 * srgb_to_linear(r) + 0.7152 * srgb_to_linear(g) + 0.0722 * srgb_to_linear(b);
  };
  // ImU32 keeps red in its lowest byte, then green and blue. Alpha is dropped, so the result only
  // holds for opaque colours.
  const double a = luminance(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF), b = luminance(page.r, page.g, page.b);
  // Taking the larger over the smaller makes the argument order irrelevant. Equal colours give 1,
  // black on white gives 1.05 / 0.05 = 21.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// An off switch on a page is seen as a switch, not as a lone knob: something of its track stands
// out from the page at least as much as a text field's frame does, in both palettes.
TEST(Controls, AnOffSwitchStandsOutFromThePageLikeAField) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    GuiFrames f;
    const Palette& palette = palette_for(dark);
    double strongest = 0;
    frame_with(f, [&](GuiApp& app) {
      // The style has to be written before the switch is drawn and before the knob colour is read
      // from it.
      write_palette(palette, ImGui::GetStyle(), 1.0f);
      const ImDrawList* draw = ImGui::GetWindowDrawList();
      // The window's own background and title are already in this list; starting at its present
      // size leaves them out. An index stays good when the buffer grows and moves.
      const int from = draw->VtxBuffer.Size;
      bool on = false;
      (void)toggle_switch(app.items, "s", on);
      const ImU32 knob = ImGui::GetColorU32(ImGuiCol_Text);
      for (int i = from; i < draw->VtxBuffer.Size; ++i) {
        const ImU32 c = draw->VtxBuffer[i].col;
        // The knob is not the track, and anti-aliasing fringes are clear.
        if (c == knob || (c >> 24) < 0xFF) continue;
        // With no opaque track vertex this stays 0, and since a contrast is at least 1, the check
        // below then fails.
        strongest = std::max(strongest, contrast(c, palette.panel_fill));
      }
    });
    const Rgba frame = palette.window_stroke.colour;
    EXPECT_GE(strongest, contrast(IM_COL32(frame.r, frame.g, frame.b, 255), palette.panel_fill));
  }
}

TEST(Controls, TabsShieldsAndFolderPrefixes) {
  GuiFrames f;
  int tab_clicks = 0, shield_clicks = 0;
  std::vector<float> indents;
  const char* paths[] = {"file.txt", "a/file.txt", "a/b/c/file", "1/2/3/4/5/6/7/file"};
  const auto draw = [&](GuiApp& app) {
    if (tab_button(app.items, "tab.one", "One", true, {255, 0, 0, 255})) ++tab_clicks;
    tab_button(app.items, "tab.two", "Two", false, {255, 0, 0, 255});
    if (shield_icon(app.items, "shield", SHIELD_GREEN)) ++shield_clicks;
    // The lambda runs once per frame, so without this the list would grow by four entries each
    // time.
    indents.clear();
    for (const char* p : paths) indents.push_back(folder_prefix_label(app.items, p));
  };
  frame_with(f, draw);
  // Each folder level adds 12: three folders give 36, while seven would give 84 but stop at 72.
  EXPECT_EQ(indents, (std::vector<float>{0, 12, 36, 72}));  // six levels at most
  // The cap limits the indent only; the seven-folder prefix is still shown in full.
  for (const char* shown : {"a/", "a/b/c/", "1/2/3/4/5/6/7/"}) EXPECT_TRUE(f.app().items.has_text(shown)) << shown;
  EXPECT_FALSE(f.app().items.has_text("file.txt"));
  const KitItem* shield = f.app().items.find("shield");
  ASSERT_NE(shield, nullptr);
  EXPECT_EQ(shield->rect.width, 14);
  EXPECT_EQ(shield->rect.height, 16);
  click(f, "tab.one", draw);
  click(f, "shield", draw);
  // Both counts are read after both clicks, so a click on one control that also fired the other
  // would show here.
  EXPECT_EQ(tab_clicks, 1);
  EXPECT_EQ(shield_clicks, 1);
}

TEST(ViewHelpers, MulticonnectSwitchPicksQuicOnlyFromAuto) {
  struct Case {
    std::optional<std::string> transport;
    std::optional<std::string> after;
  };
  // An unset transport counts as "auto" and becomes "quic"; an explicit "https" survives the
  // switch.
  const Case cases[] = {{std::nullopt, "quic"}, {"auto", "quic"}, {"https", "https"}, {"quic", "quic"}};
  for (const Case& c : cases) {
    GuiFrames f;
    GuiApp& app = f.app();
    app.settings.transport = c.transport;
    NetInterface eth;
    eth.name = "eth0";
    eth.ip = *IpAddress::parse("192.168.1.5");
    eth.reachable = true;
    app.interfaces = {eth};
    const auto draw = [](GuiApp& a) { multiconnect_setting_row(a); };
    frame_with(f, draw);
    EXPECT_EQ(app.items.find("iface.192.168.1.5"), nullptr);  // off: no interface list
    // The next click looks for the interface in the last frame drawn here, so the list has to
    // appear by the time this click ends.
    click(f, "settings.multiconnect", draw);
    EXPECT_EQ(app.settings.multiconnect, true);
    EXPECT_EQ(app.settings.transport, c.after);
    // The list is of addresses: the settings keep the address text.
    click(f, "iface.192.168.1.5", draw);
    EXPECT_EQ(app.settings.selected_ifaces, std::vector<std::string>{"192.168.1.5"});
    // A second click on the same address takes it out again, leaving an empty selection.
    click(f, "iface.192.168.1.5", draw);
    EXPECT_EQ(app.settings.selected_ifaces, std::vector<std::string>{});
  }
  GuiFrames f;
  f.app().settings.multiconnect = true;
  f.app().interfaces.clear();
  frame_with(f, [](GuiApp& a) { multiconnect_setting_row(a); });
  EXPECT_TRUE(f.app().items.has_text("No bondable IPv4 interfaces found."));
}

TEST(ViewHelpers, UpdateBannerFollowsTheHubsNoticeAndLinksOpenOnlyOverHttps) {
  GuiFrames f;
  // The notice lives outside GuiFrames, so a fresh fixture does not clear it. It is reset here
  // against earlier tests and again below for later ones.
  reset_signal_cache();
  frame_with(f, [](GuiApp& a) { update_download_url(a); });
  EXPECT_EQ(f.app().items.find("update.required_action"), nullptr);
  store_upgrade_notice({"too old", "upgradeRequired", "2.1.0", "https://example.org/get"});
  frame_with(f, [](GuiApp& a) { update_download_url(a); });
  ASSERT_NE(f.app().items.find("update.required_action"), nullptr);
  EXPECT_TRUE(f.app().items.has_text("too old"));
  // With an empty message the banner falls back to the translated title, and the action is still
  // drawn although the last field is empty too.
  store_upgrade_notice({"", "upgradeRequired", "", ""});
  frame_with(f, [](GuiApp& a) { update_download_url(a); });
  EXPECT_TRUE(f.app().items.has_text(translate("update.required_title")));
  ASSERT_NE(f.app().items.find("update.required_action"), nullptr);
  reset_signal_cache();

  const std::pair<const char*, bool> links[] = {
      {"https://quarn.app/download", true},     {"HTTPS://quarn.app/x", true},
      {"http://127.0.0.1:8080/get", true},      {"http://localhost/get", true},
      {"http://[::1]:9/get", true},             {"http://example.org/get", false},
      {"http://127.0.0.1@evil.example/", false}, {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},            {"https://", false},
  };
  for (const auto& [url, allowed] : links) EXPECT_EQ(browser_link_allowed(url), allowed) << url;
}

}  // namespace
}  // namespace quarn::gui
