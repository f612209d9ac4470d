// The sidebar on headless frames of the real application: its entries, highlight, dots, badges,
// header buttons and account chip; the icon texture it shares with the start page.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/pages/app_icon.hpp"
#include "gui/pages/sidebar.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// The keys stand in the order the sidebar draws them, and "nav.start" must stay first because the
// Start test drops the first element. A new sidebar entry needs its key added here in its place:
// entries() passes over keys it doesn't find in this list, so a forgotten one would go untested.
const std::vector<std::string> NAV_KEYS = {"nav.start",   "nav.contacts",    "lan.send",     "lan.receive",
                                           "request.title", "cloud.title",   "nav.connections", "nav.activity",
                                           "nav.speedtest"};

// Each test starts with its own application and one frame already drawn, so the item table is
// filled before the first lookup or click.
class SidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.app().security_level = SecurityProfile::Standard;
    f.run_frame();
  }
  // The navigation entries drawn this frame, in order.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    // Walks the drawn items rather than NAV_KEYS, so comparing the result with NAV_KEYS also
    // catches entries in the wrong order or drawn twice.
    for (const KitItem& i : f.app().items.items())
      if (std::find(NAV_KEYS.begin(), NAV_KEYS.end(), i.key) != NAV_KEYS.end()) out.push_back(i.key);
    return out;
  }
  // A missing key records a failure without ending the test and yields an empty item, so the
  // reference is valid either way. Take it anew after another frame, since it refers to what the
  // last frame drew.
  const KitItem& item(std::string_view id) {
    const KitItem* i = f.app().items.find(id);
    EXPECT_NE(i, nullptr) << id;
    static const KitItem none;
    return i ? *i : none;
  }
  // Writes the session state directly, with no real transfer behind it. It draws nothing, so the
  // caller must run a frame before looking for the dot.
  void connect(std::uint8_t page) {
    f.app().transfer_page = page;
    f.app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  }
  GuiFrames f;
};

TEST_F(SidebarTest, StartIsListedOnlyWhileTheSettingIsOn) {
  GuiApp& app = f.app();
  EXPECT_EQ(entries(), NAV_KEYS);
  app.settings.show_start_page = false;
  app.show_start = true;  // switched off with the start page open
  f.run_frame();
  EXPECT_EQ(entries(), std::vector<std::string>(NAV_KEYS.begin() + 1, NAV_KEYS.end()));
}

TEST_F(SidebarTest, SendOverTheStartPageOnlyClosesIt) {
  GuiApp& app = f.app();
  app.page = PAGE_SEND;
  app.show_start = true;
  // Starts from an empty code, so a click that did more than close the start page, such as filling
  // in a room code, would show in the last check.
  app.room_code.clear();
  ASSERT_TRUE(f.click("lan.send"));
  EXPECT_FALSE(app.show_start);
  EXPECT_EQ(app.page, PAGE_SEND);
  EXPECT_EQ(app.room_code, "");
}

TEST_F(SidebarTest, BadgesShowCountsUpToNine) {
  struct Case {
    std::uint32_t count;
    const char* want;  // null: no badge
  };
  GuiApp& app = f.app();
  // 10 and 9 are the two sides of the limit: 10 turns into "9+" while 9 is still written out. Zero
  // comes last, when the badges have been on screen, so it also proves that they go away.
  for (const Case& c : {Case{12, "9+"}, Case{10, "9+"}, Case{9, "9"}, Case{1, "1"}, Case{0, nullptr}}) {
    app.receive_badge = c.count;
    app.unread_chat_badge = c.count;
    app.new_packages_badge = c.count;
    f.run_frame();
    for (const char* badge : {"badge.receive", "badge.contacts", "badge.requests"}) {
      const KitItem* b = app.items.find(badge);
      if (!c.want) {
        EXPECT_EQ(b, nullptr) << badge << " " << c.count;
      } else {
        ASSERT_NE(b, nullptr) << badge << " " << c.count;
        EXPECT_EQ(b->label, c.want) << badge;
      }
    }
  }
}

TEST_F(SidebarTest, ActivityDotFollowsTheSessionOnItsPage) {
  GuiApp& app = f.app();
  connect(PAGE_SEND);
  // Each round clears all three flags and sets one through its member pointer, so a single view is
  // open at a time. The page is PAGE_CLOUD throughout, which shows that the dot follows
  // transfer_page and not the page being looked at.
  for (bool GuiApp::* view : {&GuiApp::show_start, &GuiApp::show_settings, &GuiApp::show_contacts}) {
    app.show_start = app.show_settings = app.show_contacts = false;
    app.*view = true;
    app.page = PAGE_CLOUD;
    f.run_frame();
    EXPECT_NE(app.items.find("dot.send"), nullptr);
    EXPECT_EQ(app.items.find("dot.receive"), nullptr);
  }
  // transfer_page still names the Send page here; the state alone takes the dot away.
  app.transfer.with([](SessionStatus& s) { s.state = SESSION_DONE; });
  f.run_frame();
  EXPECT_EQ(app.items.find("dot.send"), nullptr);
  connect(PAGE_RECEIVE);
  app.receive_badge = 3;
  f.run_frame();
  EXPECT_NE(app.items.find("dot.receive"), nullptr);
  EXPECT_NE(app.items.find("badge.receive"), nullptr);  // both show on Receive
}

TEST_F(SidebarTest, BadgeSitsBesideTheIconInBothWidths) {
  GuiApp& app = f.app();
  app.receive_badge = 2;
  for (bool collapsed : {false, true}) {
    SCOPED_TRACE(collapsed);
    app.sidebar_collapsed = collapsed;
    f.settle();
    const KitItem& entry = item("lan.receive");
    const KitItem& badge = item("badge.receive");
    // Collapsed, the badge starts 10 points right of the entry's centre; expanded, 26 points from
    // its left edge. For an entry at x 8 and 48 wide that is 8 + 24 + 10 = 42 against 8 + 26 = 34.
    const float want_x = collapsed ? entry.rect.x + entry.rect.width / 2 + 10 : entry.rect.x + 26;
    EXPECT_FLOAT_EQ(badge.rect.x, want_x);
    EXPECT_FLOAT_EQ(badge.rect.y, entry.rect.y + entry.rect.height / 2 - 9);
  }
}

TEST_F(SidebarTest, HeaderButtonsCollapseAndExpand) {
  GuiApp& app = f.app();
  ASSERT_TRUE(f.click("menu_icon_button"));
  EXPECT_TRUE(app.sidebar_collapsed);
  // The click changes the flag, but the other header's buttons enter the item table only once a
  // frame is drawn with it, and the next click looks them up there.
  f.run_frame();
  ASSERT_TRUE(f.click("app_icon_button"));
  EXPECT_FALSE(app.sidebar_collapsed);
  f.run_frame();
  ASSERT_TRUE(f.click("sidebar.product_name"));
  EXPECT_TRUE(app.sidebar_collapsed);
}

TEST_F(SidebarTest, IconTextureIsMadeOnceAndShared) {
  GuiApp& app = f.app();
  app.show_start = true;  // the start page's title row shows it
  f.run_frame();
  ASSERT_EQ(f.textures_made(), std::vector<std::string>{"app-icon"});
  // A copy, not a reference, so a texture made again later would show up as a different id.
  const KeptTexture first = *app.app_icon;
  app.sidebar_collapsed = true;  // the collapsed header shows it too
  app.show_start = false;
  app.show_settings = true;
  f.settle(3);
  EXPECT_EQ(f.textures_made().size(), 1u);
  EXPECT_EQ(app.app_icon->id, first.id);
  EXPECT_EQ(first.width, 64);
  EXPECT_EQ(first.height, 64);
}

// The chip opens the account panel above itself, its rows at least 260 points wide; a second click
// or Escape closes it.
TEST_F(SidebarTest, TheAccountChipOpensAndClosesTheAccountPanel) {
  // No settings page is open in this test, so this key stands for the panel: present while it is
  // open, absent otherwise.
  EXPECT_EQ(f.app().items.find("settings.sign_in"), nullptr);
  ASSERT_TRUE(f.click("sidebar.account"));
  f.run_frame();
  const KitItem* sign_in = f.app().items.find("settings.sign_in");
  ASSERT_NE(sign_in, nullptr);
  const KitItem& chip = item("sidebar.account");
  // Screen y grows downwards, so the row's bottom edge must not pass the chip's top edge; one
  // point of slack is allowed.
  EXPECT_LE(sign_in->rect.y + sign_in->rect.height, chip.rect.y + 1) << "the panel sits above the chip";
  EXPECT_GE(sign_in->rect.width, 260);
  ASSERT_TRUE(f.click("sidebar.account"));
  f.run_frame();
  EXPECT_EQ(f.app().items.find("settings.sign_in"), nullptr);

  ASSERT_TRUE(f.click("sidebar.account"));
  f.run_frame();
  ASSERT_NE(f.app().items.find("settings.sign_in"), nullptr);
  f.press(GLFW_KEY_ESCAPE);
  f.run_frame();
  f.run_frame();
  EXPECT_EQ(f.app().items.find("settings.sign_in"), nullptr);
}

TEST_F(SidebarTest, TheChipsAvatarShowsWhoIsSignedIn) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    bool signing_in;
    std::optional<std::string> tag;
    std::string letters, label;
  };
  // The tag replaces only the label. With "annie" the chip reads "@annie", but the letters still
  // come from the account's name and stay "AA".
  const std::vector<Case> cases = {
      {"nobody", std::nullopt, false, std::nullopt, "?", "Not signed in"},
      {"signing in", std::nullopt, true, std::nullopt, "\u2026", "Signing in\u2026"},
      {"signed in", "sub-1", false, std::nullopt, "AA", "ann <ann@x>"},
      {"with a tag the label is the tag", "sub-1", false, "annie", "AA", "@annie"},
  };
  for (const Case& c : cases) {
    f.app().sign_in.with([&](SignInState& s) {
      s.account_id = c.account;
      s.name = c.account ? "ann <ann@x>" : "";
      s.signing_in = c.signing_in;
    });
    f.app().tag_view.my_tag = c.tag;
    f.run_frame();
    EXPECT_EQ(item("sidebar.avatar").label, c.letters) << c.name;
    EXPECT_EQ(item("sidebar.account").label, c.label) << c.name;
  }
  f.app().tag_view.my_tag.reset();
  f.app().sign_in.set(SignInState{});
}

// The list's own scroll area this frame.
const ImGuiWindow* nav_area() {
  // ImGui names a child window after its parent, its own name and an id, so the search is for the
  // middle part. It needs a live GuiFrames for the current context, and gives null when the
  // sidebar's list has not been drawn in it.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = 0; i < g.Windows.Size; ++i)
    if (std::string_view(g.Windows[i]->Name).find("/sidebar-nav_") != std::string_view::npos) return g.Windows[i];
  return nullptr;
}

// Every entry can be brought into sight: where the list is longer than its area, the expanded
// sidebar shows a bar beside the entries and the wheel scrolls the last ones above the account
// chip, where a click opens them; the narrow strip has no bar but scrolls the same way.
TEST(SidebarList, EveryEntryIsReachableAtEachWindowSize) {
  struct Case {
    const char* name;
    ScreenSize size;
    bool collapsed;
    bool fits;  // the whole list shows without scrolling
  };
  const std::vector<Case> cases = {
      {"expanded 900x600", {900, 600}, false, false},
      {"collapsed 900x600", {900, 600}, true, false},
      {"expanded 1280x940", {1280, 940}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application for each case, so the list starts unscrolled.
    GuiFrames f(c.size);
    GuiApp& app = f.app();
    app.security_level = SecurityProfile::Standard;
    app.sidebar_collapsed = c.collapsed;
    f.settle();
    const ImGuiWindow* area = nav_area();
    ASSERT_NE(area, nullptr);
    // Taken once and used after scrolling as well: the wheel moves the entries, while the visible
    // area stays where it is.
    const float top = area->InnerClipRect.Min.y, bottom = area->InnerClipRect.Max.y;
    const KitItem* chip = app.items.find("sidebar.account");
    ASSERT_NE(chip, nullptr);
    EXPECT_LE(bottom, chip->rect.y + 0.5f) << "the list ends above the account chip";
    // An entry counts only when its full height is inside the area, give or take half a point. The
    // lookup happens on each call, so the same lambda gives fresh answers after the scroll.
    auto shown = [&](std::string_view key) {
      const KitItem* i = app.items.find(key);
      return i && i->rect.y >= top - 0.5f && i->rect.y + i->rect.height <= bottom + 0.5f;
    };
    // The speed test is the last entry, so with the list still at its top it shows only if
    // everything fits.
    EXPECT_EQ(shown("nav.speedtest"), c.fits);
    EXPECT_EQ(area->ScrollbarY, !c.fits && !c.collapsed) << "a bar exactly when some entries are out of sight";
    if (area->ScrollbarY) {
      // The bar has its own lane: no entry reaches under it.
      for (const std::string& key : NAV_KEYS) {
        const KitItem* i = app.items.find(key);
        ASSERT_NE(i, nullptr) << key;
        EXPECT_LE(i->rect.x + i->rect.width, area->InnerRect.Max.x + 0.5f) << key;
      }
    }
    // Gathers the entries seen before the wheel and then those seen after it. One hidden at both
    // ends of the scroll would leave the total short of NAV_KEYS.
    std::vector<std::string> seen;
    for (const std::string& key : NAV_KEYS)
      if (shown(key)) seen.push_back(key);
    // The wheel over the list, down as far as it goes.
    const KitItem* send = app.items.find("lan.send");
    ASSERT_NE(send, nullptr);
    // ImGui gives the wheel to the window under the pointer, so the pointer has to be over the
    // list, with a frame run, before the wheel turns.
    f.move_mouse(send->rect.x + send->rect.width / 2, send->rect.y + send->rect.height / 2);
    f.run_frame();
    // Negative turns scroll down. The amount is deliberately more than the list needs, as
    // scrolling stops at its end.
    ImGui::GetIO().MouseWheel = -20;
    f.settle();
    for (const std::string& key : NAV_KEYS)
      if (shown(key) && std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
    EXPECT_EQ(seen.size(), NAV_KEYS.size()) << "some entry never came into sight";
    for (const char* key : {"nav.activity", "nav.speedtest"}) EXPECT_TRUE(shown(key)) << key;
    // Clicks at the scrolled position, which shows that the entry can be used there and not merely
    // seen.
    ASSERT_TRUE(f.click("nav.speedtest"));
    EXPECT_TRUE(app.show_speedtest);
  }
}

// The bar follows the list one frame late (ImGui measures the last frame's list), so the sidebar
// asks for that frame, on the first frame and when the Start entry comes or goes, and for none
// once the bar matches the list.
TEST(SidebarList, TheBarCatchesUpOnTheNextFrameAndThenAsksForNone) {
  GuiFrames f({900, 600});
  GuiApp& app = f.app();
  app.security_level = SecurityProfile::Standard;
  f.move_mouse(600, 400);
  // Tells whether the given frames raised the count of repaint requests; one request or several
  // give the same answer.
  auto asks = [&](const std::function<void()>& frames) {
    const std::uint64_t before = app.repaint.requests();
    frames();
    return app.repaint.requests() > before;
  };
  EXPECT_TRUE(asks([&] { f.run_frame(); })) << "the first frame";
  f.run_frame();
  ASSERT_NE(nav_area(), nullptr);
  EXPECT_TRUE(nav_area()->ScrollbarY);
  EXPECT_FALSE(asks([&] { f.settle(3); })) << "a settled list";
  // Starts with false because the setting is on at first, so both rounds are real changes: the
  // list goes from nine entries to eight and back. Even eight are too many for this height, so the
  // bar stays in both.
  for (bool start : {false, true}) {
    SCOPED_TRACE(start);
    app.settings.show_start_page = start;
    EXPECT_TRUE(asks([&] { f.run_frame(); }));
    f.run_frame();
    EXPECT_TRUE(nav_area()->ScrollbarY);
    EXPECT_FALSE(asks([&] { f.settle(3); }));
  }
}

TEST(AppIconButton, IconFitsInTwentyFourPoints) {
  struct Case {
    int width, height;
    PointSize want;
  };
  // The longer side becomes 24 and the other keeps the proportion: 48x32 is scaled by 24/48,
  // giving 24x16. Smaller icons grow, as 12x12 does, and an empty size stays empty instead of
  // dividing by zero.
  for (const Case& c : {Case{48, 32, {24, 16}}, Case{12, 12, {24, 24}}, Case{64, 64, {24, 24}}, Case{0, 0, {0, 0}}}) {
    EXPECT_EQ(fit_in_box(c.width, c.height, 24), c.want) << c.width << "x" << c.height;
  }
}

TEST(AccountChip, NameRules) {
  struct Case {
    const char* name;
    SignInState state;
    std::optional<std::string> tag;
    std::string want;
  };
  SignInState signed_in;
  signed_in.account_id = "sub-1";
  signed_in.name = "Alexandra Konstantinopoulou <alexandra@example.com>";
  // The variants are copies of the signed-in state, so the account id stays set and only the
  // changed field can account for a different text.
  SignInState short_name = signed_in;
  short_name.name = "ann";
  SignInState thirty = signed_in;
  thirty.name = "Maximilian Oberhausen-WexleyJr";  // 30 characters
  SignInState twenty_two = signed_in;
  twenty_two.name = "Maximilian Oberhausen-";
  SignInState busy = signed_in;
  // The account id and name are still set here, so the case shows that signing in takes precedence
  // over both.
  busy.signing_in = true;
  SignInState override_name = signed_in;
  override_name.name = "bob\u202egnp.exe";
  // The limit of 22 includes the ellipsis, so a cut text keeps 21 characters. The "@" counts too,
  // leaving 20 letters of a long tag. An escape takes 8 characters: the tag with the override
  // comes to 1 + 3 + 8 + 7 = 19 and is shown whole.
  const std::vector<Case> cases = {
      {"signed out", SignInState{}, std::nullopt, "Not signed in"},
      {"signing in wins", busy, std::nullopt, "Signing in\u2026"},
      {"short name whole", short_name, std::nullopt, "ann"},
      {"long name cut at 22", signed_in, std::nullopt, "Alexandra Konstantino\u2026"},
      {"thirty characters cut at 22", thirty, std::nullopt, "Maximilian Oberhausen\u2026"},
      {"22 characters whole", twenty_two, std::nullopt, "Maximilian Oberhausen-"},
      {"a tag names the account", short_name, "ann", "@ann"},
      {"a long tag is cut too", short_name, "abcdefghijklmnopqrstuvwxyz", "@abcdefghijklmnopqrst\u2026"},
      {"a direction override in the name shows as its escape", override_name, std::nullopt, "bob\\u{202e}gnp.exe"},
      {"a direction override in the tag shows as its escape", short_name, "bob\u202egnp.exe", "@bob\\u{202e}gnp.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(account_chip_text(c.state, c.tag), c.want) << c.name;
}

}  // namespace
}  // namespace quarn::gui
