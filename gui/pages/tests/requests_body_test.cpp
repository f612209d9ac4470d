// The requests page's body on headless frames: the gates, the one banner, the tabs and both
// tables, the toolbar and notices, the row cells and menus, the picker's path bar and the form's
// saving state, each aimed at through the items the frame recorded.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "core/site.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/portal_form.hpp"
#include "gui/pages/requests/portal_windows.hpp"
#include "gui/pages/requests/requests_body.hpp"
#include "gui/pages/requests/requests_page.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/gui/gui_frames.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Drives the page's draw functions through real ImGui frames and checks both what each frame
// recorded and which page action it wrote. A test sets fields on the app's request tab, runs
// frames through the fixture, then queries the item table, which holds the last frame alone.
// Clicks and keys go in as input between frames, and their result comes back as a slot. Drawing
// doesn't apply that action, so tests set the following state by hand or pass the slot to
// apply_page_action. Times hang off this constant, which the fixture also puts on the wall clock.
constexpr std::int64_t BODY_NOW = 1'800'000'000;

// Builds an enabled, undeleted portal without expiry; tests change just the field they are about.
// URL and folder follow from the arguments: token "p" gives a link ending in /p/p, and name "Trip"
// gives Requests/Trip.
records::Portal body_portal(std::string token, std::string name) {
  records::Portal p;
  p.token = std::move(token);
  // Reads p.token and not the parameter, which was moved from on the line before; the name is
  // handled the same way below.
  p.url = "https://hub.example/p/" + p.token;
  p.name = std::move(name);
  p.dest_path = "Requests/" + p.name;
  p.created_at = BODY_NOW - 86400;
  return p;
}

// Builds a package from a named sender with a path and no completion time, so its creation, a
// minute before BODY_NOW, is the time shown. The portal name "Photos" is what the sender lines
// turn into "via Photos".
records::Package body_package(std::string id, records::PackageStatus status = records::PackageStatus::Complete) {
  records::Package p;
  p.id = std::move(id);
  p.portal_token = "a";
  p.portal_name = "Photos";
  p.sender_name = "Ann";
  p.status = status;
  // The id parameter is already moved from here, so path and folder are built from p.id.
  p.path = "Requests/Photos/" + p.id;
  p.folder = p.id;
  p.files = 2;
  p.declared_files = 3;
  p.declared_bytes = 2048;
  p.created_at = BODY_NOW - 60;
  return p;
}

// Serves failure messages only: the type name's spelling depends on the compiler, so no
// expectation may compare it.
std::string body_action_name(const PageSlot& slot) {
  if (!slot) return "none";
  return std::visit([](const auto& a) { return std::string(typeid(a).name()); }, *slot);
}

// Gives null both for an empty slot and for a slot holding another action, so one check covers
// both. The pointer reaches into the slot: tests that read its fields keep the slot in a named
// variable, while a bare truth test may use a temporary.
template <class T>
const T* body_slot(const PageSlot& slot) {
  return slot ? std::get_if<T>(&*slot) : nullptr;
}

// Starts each test signed in, on a paid plan, with the portal list loaded but empty, so a test
// that wants a gate, a banner or rows has to set them. Input and frames go through frame() and
// click(), which share the item table and the two flags below.
class RequestsBody : public ::testing::Test {
 protected:
  explicit RequestsBody(ScreenSize size = {1280, 940}) : frames_(size), size_(size) {
    // The language is global state, and the tests compare English text, so it is set before
    // anything is drawn.
    set_language("en");
    // Expiry is judged against the frame's clock; pinning it to BODY_NOW makes "expires exactly
    // now" testable.
    frames_.clock().wall = std::chrono::system_clock::time_point(std::chrono::seconds(BODY_NOW));
    tab().status = records::CloudStatus{.plan = "premium"};
    tab().portals_loaded = true;
  }
  GuiApp& app() { return frames_.app(); }
  RequestTab& tab() { return app().requests; }
  const ItemTable& items() { return app().items; }

  // One frame of the body in a window over the whole display; the slot the frame wrote.
  PageSlot frame() {
    PageSlot slot;
    frames_.run_frame_with([&](GuiApp& a, Frame&) {
      // The table is emptied at the start of the frame, so a missing key means the item was not
      // drawn this time, and pointers into the table must not be kept across frames.
      a.items.clear();
      // Position and size are forced on each frame, so item rectangles can be used directly as
      // mouse coordinates.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(static_cast<float>(size_.width), static_cast<float>(size_.height)));
      ImGui::Begin("requests-body", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
      // A test that sets piece_ draws that one part in place of the whole body; window_open_ and
      // signed_in_ then play no part.
      if (piece_) {
        piece_(a, slot);
      } else {
        draw_requests_body(a.requests, a, window_open_, signed_in_, slot);
      }
      ImGui::End();
    });
    return slot;
  }
  // A click on the item through the body's own frames; the last slot any of them wrote.
  PageSlot click(std::string_view key) {
    // Two frames come first so that state the test has just changed is drawn and the layout has
    // settled before the rectangle is read. Their slots are dropped, so an action they produce is
    // not returned.
    frame();
    frame();
    const KitItem* item = items().find(key);
    EXPECT_NE(item, nullptr) << key;
    // A missing item is reported as a failure and ends the click here, giving an empty slot
    // instead of reading through null.
    if (item == nullptr) return std::nullopt;
    PageSlot last;
    auto keep = [&](PageSlot s) {
      // Empty slots are skipped, so a quiet frame after the release does not wipe out the action
      // that was caught.
      if (s) last = std::move(s);
    };
    // The rectangle is read before the next frame runs, because that frame clears the table the
    // pointer leads into.
    frames_.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    keep(frame());
    // Hover, press and release each get a frame of their own, since ImGui compares the button's
    // state from one frame to the next and a button fires on release.
    frames_.mouse_button(true);
    keep(frame());
    frames_.mouse_button(false);
    keep(frame());
    // One more frame catches what follows the release and redraws the page, so the table
    // afterwards shows a menu as opened or closed.
    keep(frame());
    return last;
  }
  bool drawn(std::string_view key) {
    return items().find(key) != nullptr;
  }
  bool enabled(std::string_view key) {
    const KitItem* item = items().find(key);
    // An absent item fails the test as well as returning false; otherwise
    // EXPECT_FALSE(enabled(key)) would pass for a row that was never drawn.
    EXPECT_NE(item, nullptr) << key;
    return item != nullptr && item->enabled;
  }

  GuiFrames frames_;
  ScreenSize size_;
  bool signed_in_ = true;
  bool window_open_ = false;
  // Callbacks capture the test's locals by reference, so changing a local is enough to change the
  // next frame. No frame may run after those locals have gone out of scope.
  std::function<void(GuiApp&, PageSlot&)> piece_;
};

// Same starting state on an 800 by 600 display, where the columns hit their minimum widths and
// long text has to wrap or be cut.
class RequestsBodyNarrow : public RequestsBody {
 protected:
  RequestsBodyNarrow() : RequestsBody({800, 600}) {}
};

// --- Gates ---

TEST_F(RequestsBody, GatesInOrderSignInSessionStatusAndPlan) {
  // The sign-in gate replaces the content but not the tabs, which stay drawn above it.
  signed_in_ = false;
  frame();
  EXPECT_TRUE(drawn("request.tab_portals"));
  EXPECT_TRUE(drawn("request.tab_packages"));
  EXPECT_TRUE(drawn("cloud.signin_button"));
  EXPECT_FALSE(drawn("request.retry"));
  EXPECT_FALSE(drawn("request.new_portal"));
  EXPECT_TRUE(items().has_text("Sign in to your quarn account to request files."));
  EXPECT_TRUE(body_slot<page_act::SignIn>(click("cloud.signin_button")));

  // Signed in but refused, with the plan known: the session text and Retry before Sign in.
  signed_in_ = true;
  // The plan is still "premium" here, so this shows that a refused session is checked before the
  // plan and keeps the toolbar hidden.
  tab().sign_in_rejected = true;
  frame();
  EXPECT_TRUE(items().has_text("The server did not accept this account's sign-in \xE2\x80\x94 the session may have "
                               "expired. Retry, or sign in again."));
  ASSERT_TRUE(drawn("request.retry"));
  EXPECT_LT(items().find("request.retry")->rect.x, items().find("cloud.signin_button")->rect.x);
  EXPECT_FALSE(drawn("request.new_portal"));
  EXPECT_TRUE(body_slot<page_act::Refresh>(click("request.retry")));

  // No plan yet: the connecting card, its error and Retry once the status failed.
  tab().sign_in_rejected = false;
  // Without a status the plan is unknown, which must read as connecting and not as an unpaid plan.
  // Retry appears only once an error is set as well.
  tab().status.reset();
  frame();
  EXPECT_TRUE(items().has_text("connecting to your cloud\xE2\x80\xA6"));
  EXPECT_FALSE(drawn("request.retry"));
  EXPECT_TRUE(drawn("request.tab_packages"));
  tab().error = "network: connection refused";
  frame();
  EXPECT_TRUE(items().has_text("\xE2\x9C\x95 network: connection refused"));
  EXPECT_TRUE(body_slot<page_act::Refresh>(click("request.retry")));
  EXPECT_FALSE(drawn("request.new_portal"));
}

TEST_F(RequestsBody, PlanNamesThatUnlockAndLock) {
  // Plan names are matched without regard to case or surrounding blanks, so "premium " and "MAX"
  // unlock. Names outside the known ones, the empty one included, lock the page.
  const struct {
    const char* plan;
    bool unlocked;
  } cases[] = {{"premium ", true}, {"MAX", true}, {"basic", true}, {"free", false}, {"pro", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    tab().status = records::CloudStatus{.plan = c.plan};
    frame();
    // The toolbar and the pricing card are alternatives: each plan must show exactly one of them.
    EXPECT_EQ(drawn("request.new_portal"), c.unlocked);
    EXPECT_EQ(items().has_text("Request-files portals need a paid plan"), !c.unlocked);
    EXPECT_EQ(drawn("request.pricing_link"), !c.unlocked);
  }
  EXPECT_EQ(plan_tier(" Premium\t"), 2);
  EXPECT_EQ(plan_tier("max"), 3);
  EXPECT_EQ(plan_tier("Basic"), 1);
  // An unknown name gets tier 0, below "Basic" at 1, which is why the page treats it as unpaid.
  EXPECT_EQ(plan_tier("enterprise"), 0);
}

TEST_F(RequestsBody, SeePlansOpensThePricingPage) {
  std::vector<std::string> opened;
  // The replacement opener records the URL instead of starting a browser, and the previous one is
  // kept so that it can be put back.
  const LinkOpener before = set_link_opener([&](const std::string& url) { opened.push_back(url); });
  tab().status = records::CloudStatus{.plan = "free"};
  click("request.pricing_link");
  // Restored before the first ASSERT, which may leave the test early; the global opener would
  // otherwise keep a reference to the dead vector.
  set_link_opener(before);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], site_url(SitePage::Pricing));
  EXPECT_TRUE(opened[0].starts_with("https://")) << opened[0];
  EXPECT_TRUE(opened[0].ends_with("/pricing")) << opened[0];
}

// --- Banners ---

TEST_F(RequestsBody, OneBannerAtATimeErrorThenSuccess) {
  // All three messages are set together, so what the frame shows is decided by precedence alone:
  // the error hides the other two.
  tab().error = "E1";
  tab().warning = "W1";
  tab().info = "S1";
  frame();
  EXPECT_TRUE(items().has_text("\xE2\x9C\x95 E1"));
  EXPECT_FALSE(items().has_text("\xE2\x9A\xA0 W1"));
  EXPECT_FALSE(items().has_text("\xE2\x9C\x93 S1"));
  PageSlot slot = click("common.dismiss");
  ASSERT_TRUE(body_slot<page_act::DismissMessages>(slot)) << body_action_name(slot);
  // This runs the real handler. It must drop the warning along with the error, or W1 would surface
  // next, and must leave the success message in place.
  apply_page_action(tab(), app(), frames_.frame(), std::move(*slot));
  frame();
  EXPECT_FALSE(items().has_text("\xE2\x9A\xA0 W1"));
  EXPECT_TRUE(items().has_text("\xE2\x9C\x93 S1"));

  // The success message was not dismissed, so the new warning has to win over it.
  tab().warning = "W2";
  frame();
  EXPECT_TRUE(items().has_text("\xE2\x9A\xA0 W2"));
  EXPECT_FALSE(drawn("request.retry"));  // the warning offers Dismiss alone
  EXPECT_TRUE(drawn("common.dismiss"));
}

TEST_F(RequestsBody, ActivePortalsExpireAtNowAndReachTheSendMenu) {
  records::Portal at_now = body_portal("now", "At now"), later = body_portal("later", "Later"), off = body_portal("off", "Off"),
                  gone = body_portal("gone", "Gone"), open = body_portal("open", "Open");
  // Expiry is inclusive: a portal that expires at BODY_NOW is already closed, and one second later
  // still counts as active.
  at_now.expires_at = BODY_NOW;
  later.expires_at = BODY_NOW + 1;
  off.enabled = false;
  gone.revoked = true;
  tab().portals = {at_now, later, off, gone, open};
  const std::vector<ActivePortal> active = active_portals(tab().portals, BODY_NOW);
  // Of the five, one has expired, one is switched off and one is deleted. The remaining two keep
  // their list order, and "open" shows that no expiry means active.
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].token, "later");
  EXPECT_EQ(active[1].token, "open");

  // The same list through the frame's clock.
  click("request.send_request");
  EXPECT_FALSE(drawn("request.send_to:now"));
  ASSERT_TRUE(drawn("request.send_to:later"));
  const PageSlot slot = click("request.send_to:later");
  const auto* send = body_slot<page_act::SendUploadRequest>(slot);
  ASSERT_TRUE(send) << body_action_name(slot);
  EXPECT_EQ(send->token, "later");
}

// --- Layout ---

TEST_F(RequestsBodyNarrow, NameColumnKeepsItsFloorAndLongNamesStayInside) {
  // The name column takes what the others leave, down to a floor: at 1000 it gets 262, so the rest
  // need 738, and at 800 only 62 would be left, so the floor of 160 applies.
  EXPECT_EQ(portal_name_width(800), 160);
  EXPECT_EQ(portal_name_width(1000), 262);
  // The sender column works alike with a floor of 150: 1000 leaves 356 beside 644 for the others,
  // and 700 would leave just 56.
  EXPECT_EQ(package_sender_width(700), 150);
  EXPECT_EQ(package_sender_width(1000), 356);
  // The height loses 12 points, 500 giving 488, but does not go below 180.
  EXPECT_EQ(requests_table_height(100), 180);
  EXPECT_EQ(requests_table_height(500), 488);

  tab().portals = {body_portal("a", "Short"), body_portal("b", std::string(300, 'W'))};
  frame();
  const float s = 1;
  const KitItem* on = items().find("request.enabled:a");
  const KitItem* menu = items().find("request.menu:a");
  ASSERT_TRUE(on && menu);
  // The menu cell starts after 44 + 160 + 100 + 100 + 150 + 140 + 80 + 40 points.
  EXPECT_NEAR(menu->rect.x - on->rect.x, 814 * s, 1.0f);
  const KitItem* long_menu = items().find("request.menu:b");
  ASSERT_TRUE(long_menu);
  // A name of 300 letters must not push its row's cells: both rows keep the same menu position.
  EXPECT_FLOAT_EQ(long_menu->rect.x, menu->rect.x);
  // Starts false so that the test also fails when no text beginning with the long name was
  // recorded at all.
  bool cut = false;
  for (const std::string& t : items().texts())
    if (t.starts_with("WWW")) {
      cut = t.ends_with("\xE2\x80\xA6");
      EXPECT_LE(ImGui::CalcTextSize(t.c_str()).x, 160.0f);
    }
  EXPECT_TRUE(cut);
}

TEST_F(RequestsBody, HeadersBeforeTheFirstLoadCardsAfterAnEmptyOne) {
  // The loaded flag, not the empty list, picks between table headers and the "create your first"
  // card, so the card does not flash up before the first listing arrives.
  tab().portals_loaded = false;
  frame();
  EXPECT_TRUE(items().has_text("Destination folder"));
  EXPECT_FALSE(items().has_text("Create your first portal"));
  tab().portals_loaded = true;
  frame();
  EXPECT_FALSE(items().has_text("Destination folder"));
  EXPECT_TRUE(items().has_text("Create your first portal"));
  EXPECT_TRUE(body_slot<page_act::NewPortal>(click("request.empty_new_portal")));

  // The packages tab has a loaded flag of its own, still unset here, and follows the same rule.
  tab().packages_tab = true;
  frame();
  EXPECT_TRUE(items().has_text("Sender"));
  EXPECT_FALSE(items().has_text("No packages received yet."));
  tab().packages_loaded = true;
  frame();
  EXPECT_FALSE(items().has_text("Sender"));
  EXPECT_TRUE(items().has_text("No packages received yet."));
}

// Whether some filled shape in the frame's draw data of colour `c` covers the point.
bool body_painted_at(ImVec2 p, Rgba c) {
  // Packed the way ImGui stores vertex colours, alpha included, so the same tint at another
  // opacity does not match.
  const ImU32 want = IM_COL32(c.r, c.g, c.b, c.a);
  // Draw data belongs to the last rendered frame and is valid only until the next one starts, so
  // call this straight after frame().
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    // Steps by single vertices, because text and other shapes put a rectangle's four corners at no
    // particular multiple. The bound keeps v[3] inside the buffer and skips lists of fewer than
    // four.
    for (int i = 0; i + 3 < list->VtxBuffer.Size; ++i) {
      const ImDrawVert* v = &list->VtxBuffer[i];
      if (v[0].col != want || v[1].col != want || v[2].col != want || v[3].col != want) continue;
      const float x0 = std::min({v[0].pos.x, v[1].pos.x, v[2].pos.x, v[3].pos.x});
      const float x1 = std::max({v[0].pos.x, v[1].pos.x, v[2].pos.x, v[3].pos.x});
      const float y0 = std::min({v[0].pos.y, v[1].pos.y, v[2].pos.y, v[3].pos.y});
      const float y1 = std::max({v[0].pos.y, v[1].pos.y, v[2].pos.y, v[3].pos.y});
      if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1) return true;
    }
  }
  return false;
}

TEST_F(RequestsBody, SixPackagesShadeTheFirstThirdAndFifthRows) {
  tab().packages_tab = true;
  tab().packages_loaded = true;
  for (int i = 0; i < 6; ++i) tab().packages.push_back(body_package("k" + std::to_string(i)));
  frame();
  for (int i = 0; i < 6; ++i) {
    const KitItem* menu = items().find("request.pkg_menu:k" + std::to_string(i));
    ASSERT_TRUE(menu) << i;
    // Left of the menu button, inside the row frame.
    const ImVec2 probe(menu->rect.x - 20, menu->rect.y + menu->rect.height / 2);
    // Shading starts with the first row, so even indices carry it: k0, k2 and k4 are painted, k1,
    // k3 and k5 are not.
    EXPECT_EQ(body_painted_at(probe, current_palette().faint_bg), i % 2 == 0) << "row " << i + 1;
  }
}

TEST_F(RequestsBody, AnOpenWindowLeavesEverythingInert) {
  tab().portals = {body_portal("a", "A")};
  // Unlike busy, which leaves the show-deleted box usable, an open window switches off all the
  // controls listed here.
  window_open_ = true;
  for (const char* key : {"request.tab_packages", "request.new_portal", "request.menu:a", "request.enabled:a",
                          "request.show_deleted"}) {
    SCOPED_TRACE(key);
    const PageSlot slot = click(key);
    EXPECT_FALSE(slot) << body_action_name(slot);
    EXPECT_FALSE(enabled(key));
  }
  EXPECT_FALSE(drawn("request.copy_link"));  // no menu opened
  EXPECT_TRUE(items().has_text("A"));        // still drawn behind the window
}

// --- Rows and menus ---

TEST_F(RequestsBody, StatusWordsAndTheMenuOfEachKindOfPortal) {
  records::Portal revoked = body_portal("r", "Gone"), off_expired = body_portal("d", "Off"), expired = body_portal("x", "Late"),
                  plain = body_portal("p", "Plain");
  revoked.revoked = true;
  off_expired.enabled = false;
  off_expired.expires_at = BODY_NOW - 10;
  expired.expires_at = BODY_NOW;
  // The words have an order: deleted comes first, then disabled, then expired. The portal that is
  // both off and expired therefore reads "disabled", and an ordinary one has no word.
  EXPECT_EQ(portal_status_word(revoked, false), "deleted");
  EXPECT_EQ(portal_status_word(off_expired, true), "disabled");
  EXPECT_EQ(portal_status_word(expired, true), "expired");
  EXPECT_EQ(portal_status_word(plain, false), std::nullopt);

  tab().portals = {revoked, off_expired, plain};
  frame();
  EXPECT_FALSE(drawn("request.menu:r"));  // deleted portals hide until asked for
  // The click only asks for the toggle. The test sets the flag itself below, because the fixture
  // does not apply actions.
  EXPECT_TRUE(body_slot<page_act::ToggleShowDeleted>(click("request.show_deleted")));
  EXPECT_FALSE(tab().show_deleted);  // the flag waits for the action
  tab().show_deleted = true;
  frame();
  EXPECT_TRUE(items().has_text("deleted"));
  EXPECT_TRUE(items().has_text("disabled"));
  EXPECT_FALSE(enabled("request.menu:r"));
  EXPECT_FALSE(enabled("request.enabled:r"));
  EXPECT_EQ(items().find("request.enabled:r")->label, "off");  // off even though its flag is on
  // A deleted portal's menu button is drawn but disabled, so clicking it must open nothing.
  click("request.menu:r");
  EXPECT_FALSE(drawn("request.copy_link"));

  // Enable for a disabled portal, Disable for an enabled one: the opposite is asked for.
  click("request.menu:d");
  ASSERT_TRUE(drawn("request.enable"));
  EXPECT_FALSE(drawn("request.disable"));
  PageSlot slot = click("request.enable");
  const auto* set = body_slot<page_act::SetEnabled>(slot);
  ASSERT_TRUE(set) << body_action_name(slot);
  EXPECT_EQ(set->token, "d");
  EXPECT_TRUE(set->enabled);
  EXPECT_FALSE(drawn("request.enable"));  // the menu closed

  click("request.menu:p");
  ASSERT_TRUE(drawn("request.disable"));
  slot = click("request.disable");
  // The slot was assigned anew, so the pointer has to be fetched again; the old one led into the
  // previous contents.
  set = body_slot<page_act::SetEnabled>(slot);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->enabled);

  // Each entry yields a different action type, so every row brings its own check of type and
  // payload. The two link entries carry the URL, the others the token.
  const struct {
    const char* key;
    std::function<bool(const PageSlot&)> check;
  } entries[] = {
      {"request.copy_link", [](const PageSlot& s) { auto* a = body_slot<page_act::CopyLink>(s); return a && a->url == "https://hub.example/p/p"; }},
      {"request.open_page", [](const PageSlot& s) { auto* a = body_slot<page_act::OpenPage>(s); return a && a->url == "https://hub.example/p/p"; }},
      {"request.send_request", [](const PageSlot& s) { auto* a = body_slot<page_act::SendUploadRequest>(s); return a && a->token == "p"; }},
      {"common.edit", [](const PageSlot& s) { auto* a = body_slot<page_act::EditPortal>(s); return a && a->token == "p"; }},
      {"request.duplicate", [](const PageSlot& s) { auto* a = body_slot<page_act::DuplicatePortal>(s); return a && a->token == "p"; }},
      {"common.delete", [](const PageSlot& s) { auto* a = body_slot<page_act::AskDeletePortal>(s); return a && a->token == "p"; }},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.key);
    // Picking an entry closes the menu, so it is reopened for each round.
    click("request.menu:p");
    // The prefix aims at the menu entry: "request.send_request" is also the key of a toolbar
    // button.
    const PageSlot got = click(std::string("menu:") + e.key);
    EXPECT_TRUE(e.check(got)) << body_action_name(got);
  }
}

TEST_F(RequestsBody, BusyClosesMenusAndSwitchesAndTheToolbarButtons) {
  tab().portals = {body_portal("a", "A")};
  // A running operation blocks what would start another one, but not the show-deleted box, which
  // only changes the view.
  tab().busy = true;
  frame();
  EXPECT_FALSE(enabled("request.new_portal"));
  EXPECT_FALSE(enabled("request.send_request"));
  EXPECT_FALSE(enabled("request.refresh"));
  EXPECT_FALSE(enabled("request.menu:a"));
  EXPECT_FALSE(enabled("request.enabled:a"));
  EXPECT_TRUE(enabled("request.show_deleted"));
  click("request.menu:a");
  EXPECT_FALSE(drawn("request.copy_link"));
  EXPECT_FALSE(click("request.refresh"));

  // Nothing running, no portal taking uploads: only the send menu stays off.
  tab().busy = false;
  // With its sole portal switched off, the list of active portals is empty and the send menu has
  // nothing to offer.
  tab().portals[0].enabled = false;
  frame();
  EXPECT_TRUE(enabled("request.new_portal"));
  EXPECT_FALSE(enabled("request.send_request"));
  EXPECT_TRUE(enabled("request.refresh"));
  // Mind the names: the toolbar's refresh button writes the Retry action, while the Retry button
  // on banners and gates writes Refresh.
  EXPECT_TRUE(body_slot<page_act::Retry>(click("request.refresh")));
  tab().portals_loading = true;
  frame();
  EXPECT_TRUE(items().has_text("listing\xE2\x80\xA6"));
}

TEST_F(RequestsBodyNarrow, ALongErrorWrapsWithItsButtonsAfterIt) {
  tab().error = "short";
  frame();
  // Copied, not pointed to, because the next frame clears the table and this position is compared
  // after it.
  const KitItem short_retry = *items().find("request.retry");
  std::string long_error;
  // Forty times 19 characters make 760, far more than one line of an 800-point window holds.
  for (int i = 0; i < 40; ++i) long_error += "connection refused ";
  tab().error = long_error;
  frame();
  const KitItem* retry = items().find("request.retry");
  const KitItem* dismiss = items().find("common.dismiss");
  ASSERT_TRUE(retry && dismiss);
  // Buttons come after the wrapped text, so they must drop by more than two lines compared with
  // the short message.
  EXPECT_GT(retry->rect.y, short_retry.rect.y + 2 * ImGui::GetTextLineHeight());
  EXPECT_LE(dismiss->rect.x + dismiss->rect.width, 800);
  // Dismiss may wrap below Retry but must not end up above it or beyond the window's right edge.
  EXPECT_GE(dismiss->rect.y, retry->rect.y);
  EXPECT_TRUE(body_slot<page_act::Refresh>(click("request.retry")));
}

TEST_F(RequestsBody, TabLabelsAndTheirActions) {
  EXPECT_EQ(packages_tab_label(0), "Received packages");
  EXPECT_EQ(packages_tab_label(3), "Received packages (3 new)");
  // The count in the label is the number of ids in this set, and at zero the brackets disappear.
  tab().new_package_ids = {"x", "y", "z"};
  frame();
  EXPECT_EQ(items().find("request.tab_packages")->label, "Received packages (3 new)");
  EXPECT_TRUE(body_slot<page_act::ShowPackages>(click("request.tab_packages")));
  tab().packages_tab = true;
  EXPECT_TRUE(body_slot<page_act::ShowPortals>(click("request.tab_portals")));
}

// --- Cells ---

TEST(RequestCells, SenderLinesStatusWordsAndExpiry) {
  // There is no fixture behind this test, so it has to choose the language itself.
  set_language("en");
  // Name and email are trimmed, and blanks count as missing. With both, the email shares a line
  // with "unverified"; with the email alone, it takes the name's place and "unverified" gets its
  // own line; with neither, the sender is "anonymous".
  const struct {
    std::optional<std::string> name, email;
    std::vector<std::string> lines;
  } cases[] = {
      {"Ann", "ann@example.com", {"Ann", "ann@example.com \xC2\xB7 unverified", "via Photos"}},
      {" Ann ", std::nullopt, {"Ann", "via Photos"}},
      {std::nullopt, " ann@example.com", {"ann@example.com", "unverified", "via Photos"}},
      {"   ", std::nullopt, {"anonymous", "via Photos"}},
      {"", " ", {"anonymous", "via Photos"}},
  };
  for (const auto& c : cases) {
    records::Package p = body_package("k");
    p.sender_name = c.name;
    p.sender_email = c.email;
    EXPECT_EQ(package_sender_lines(p), c.lines);
  }
  EXPECT_EQ(package_status_text(records::PackageStatus::Abandoned), "incomplete");
  EXPECT_EQ(package_status_text(records::PackageStatus::Other), "other");
  records::Portal never = body_portal("n", "N");
  EXPECT_EQ(portal_expiry_text(never), "never");
  // Zero is a real time, the start of the epoch, and must not be mistaken for "never", which is
  // the unset value.
  never.expires_at = 0;
  EXPECT_EQ(portal_expiry_text(never), "1970-01-01 00:00");
}

TEST_F(RequestsBody, PackageMenuOffersOpenAndDeleteByPathAndStatus) {
  // The two entries are independent: Open needs a non-empty path whatever the status, and Delete
  // depends on status alone, offered for abandoned and unknown packages but not for complete or
  // uploading ones.
  const struct {
    const char* what;
    std::optional<std::string> path;
    records::PackageStatus status;
    bool open, remove;
  } cases[] = {
      {"complete with a path", "Requests/P/k", records::PackageStatus::Complete, true, false},
      {"empty path", "", records::PackageStatus::Complete, false, false},
      {"no path, abandoned", std::nullopt, records::PackageStatus::Abandoned, false, true},
      {"uploading", "Requests/P/k", records::PackageStatus::Uploading, true, false},
      {"unknown status", "Requests/P/k", records::PackageStatus::Other, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records::Package p = body_package("k", c.status);
    p.path = c.path;
    // Set again in each round, since it refers to that round's package, which is gone when the
    // round ends.
    piece_ = [&](GuiApp& a, PageSlot& slot) { package_menu(a.items, p, slot); };
    frame();
    EXPECT_EQ(drawn("request.pkg_open"), c.open);
    EXPECT_EQ(drawn("common.delete"), c.remove);
    if (c.open) {
      const PageSlot slot = click("request.pkg_open");
      const auto* open = body_slot<page_act::OpenCloudFolder>(slot);
      ASSERT_TRUE(open);
      EXPECT_EQ(open->path, *c.path);  // the whole path, not its last segment
    }
    if (c.remove) {
      const PageSlot ask_slot = click("common.delete");
      const auto* ask = body_slot<page_act::AskDeletePackage>(ask_slot);
      ASSERT_TRUE(ask);
      EXPECT_EQ(ask->id, "k");
    }
  }
}

// --- The picker and the form ---

TEST_F(RequestsBody, PathBarRootSegmentsAndTheirTargets) {
  std::string path;
  piece_ = [&](GuiApp& a, PageSlot& slot) { picker_breadcrumb(a.items, path, slot); };
  frame();
  EXPECT_TRUE(items().has_text("Cloud/"));
  EXPECT_TRUE(items().items().empty());  // nothing clickable at the root

  path = "/Requests//Alice/";
  // Leading, trailing and doubled slashes are ignored, leaving Requests and Alice. The last
  // segment is the current folder, so it is plain text and not a link.
  frame();
  EXPECT_TRUE(drawn("request.crumb:Requests"));
  EXPECT_TRUE(items().has_text("Alice"));
  EXPECT_FALSE(drawn("request.crumb:Requests/Alice"));
  const PageSlot root_slot = click("request.pick_root");
  const auto* root = body_slot<page_act::BrowseFolder>(root_slot);
  ASSERT_TRUE(root);
  // The root is addressed by the empty path, not by a slash.
  EXPECT_EQ(root->path, "");
  const PageSlot up_slot = click("request.crumb:Requests");
  const auto* up = body_slot<page_act::BrowseFolder>(up_slot);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->path, "Requests");

  path = "Requests/Alice/2024";
  frame();
  EXPECT_TRUE(items().has_text("2024"));
  EXPECT_FALSE(drawn("request.crumb:Requests/Alice/2024"));
  // A link leads to the joined path up to its segment, so Alice opens Requests/Alice and not the
  // bare name.
  const PageSlot alice_slot = click("request.crumb:Requests/Alice");
  const auto* alice = body_slot<page_act::BrowseFolder>(alice_slot);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->path, "Requests/Alice");

  // Five slashes around two names still give two crumbs: "a", then "a/b".
  const std::vector<Crumb> crumbs = picker_crumbs("//a///b/");
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[1].path, "a/b");
}

TEST_F(RequestsBody, PickerListsNamesUnderItsStateAndJoinsPaths) {
  FolderPicker picker{.path = "", .folders = {"Requests"}, .error = std::nullopt, .loading = false};
  piece_ = [&](GuiApp& a, PageSlot& slot) { draw_folder_picker_body(a.items, picker, slot); };
  const PageSlot into_slot = click("request.pick_folder.Requests");
  const auto* into = body_slot<page_act::BrowseFolder>(into_slot);
  ASSERT_TRUE(into);
  EXPECT_EQ(into->path, "Requests");
  // The browse action was not carried out, so the test moves the picker into the folder itself.
  // The same kind of row now has to join its name to the path, giving Requests/Old.
  picker.path = "Requests";
  picker.folders = {"Old"};
  const PageSlot into_again = click("request.pick_folder.Old");
  into = body_slot<page_act::BrowseFolder>(into_again);
  ASSERT_TRUE(into);
  EXPECT_EQ(into->path, "Requests/Old");

  // An error or a running listing is shown together with the names already there, so the list
  // doesn't vanish while its state changes.
  picker.error = "storage: not found";
  frame();
  EXPECT_TRUE(items().has_text("storage: not found"));
  EXPECT_TRUE(drawn("request.pick_folder.Old"));
  picker.error.reset();
  picker.loading = true;
  frame();
  EXPECT_TRUE(items().has_text("listing\xE2\x80\xA6"));
  EXPECT_TRUE(drawn("request.pick_folder.Old"));
  // The empty message is checked with neither loading nor an error set, when an empty list really
  // means there are no sub-folders.
  picker.loading = false;
  picker.folders.clear();
  frame();
  EXPECT_TRUE(items().has_text("No sub-folders here"));
}

TEST_F(RequestsBody, SavingDisablesTheFormAndEnter) {
  PortalDialog dialog = new_portal_form();
  dialog.name = "Trip";
  dialog.saving = true;
  piece_ = [&](GuiApp& a, PageSlot& slot) {
    PortalFormOut out;
    draw_portal_form_body(a.items, false, dialog, false, out, slot);
  };
  frame();
  // Counted so that the loop cannot pass by finding nothing; at least eight controls must have
  // been checked.
  std::size_t fields = 0;
  for (const KitItem& it : items().items()) {
    // Cancel is left out, as the rule here concerns the fields and the button that saves.
    if (it.id == "common.cancel") continue;
    EXPECT_FALSE(it.enabled) << it.id;
    ++fields;
  }
  EXPECT_GE(fields, 8u);
  // The keyboard has to obey the same lock as the button, or Enter would start a second save while
  // the first is running.
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_FALSE(frame());
  dialog.saving = false;
  frame();
  EXPECT_TRUE(enabled("request.create"));
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_TRUE(body_slot<page_act::SaveDialog>(frame()));
}

TEST_F(RequestsBody, PasswordHintAndRemoveBoxFollowHasPassword) {
  records::Portal with = body_portal("w", "With"), without = body_portal("o", "Without");
  with.has_password = true;
  // The form opens first on a portal without a password, where a box to remove one would have no
  // meaning.
  PortalDialog dialog = form_from_portal(without);
  piece_ = [&](GuiApp& a, PageSlot& slot) {
    PortalFormOut out;
    draw_portal_form_body(a.items, false, dialog, false, out, slot);
  };
  frame();
  EXPECT_FALSE(drawn("##cloud.remove_password"));
  dialog = form_from_portal(with);
  frame();
  ASSERT_TRUE(drawn("##cloud.remove_password"));
  EXPECT_TRUE(enabled("##request.field_password"));
  // Removing the password and typing a new one exclude each other, so ticking the box locks the
  // field.
  dialog.clear_password = true;
  frame();
  EXPECT_FALSE(enabled("##request.field_password"));
}

TEST_F(RequestsBody, DeleteTakesTheFocusOnceAndTheKeysAnswer) {
  bool take_focus = true;
  piece_ = [&](GuiApp& a, PageSlot& slot) { draw_delete_portal_body(a.items, take_focus, slot); };
  frame();
  ASSERT_TRUE(drawn("common.delete"));
  EXPECT_LT(items().find("common.delete")->rect.x, items().find("common.cancel")->rect.x);
  // Focus is requested for the first frame only. Space then shows that the Delete button keeps it
  // without being asked again.
  take_focus = false;
  frame();
  // Space reaches only a focused button: the Delete button holds the focus it was given.
  frames_.press(GLFW_KEY_SPACE);
  EXPECT_TRUE(body_slot<page_act::ConfirmDeletePortal>(frame()));
  frames_.press(GLFW_KEY_ESCAPE);
  EXPECT_TRUE(body_slot<page_act::CancelDeletePortal>(frame()));
  EXPECT_TRUE(body_slot<page_act::CancelDeletePortal>(click("common.cancel")));
}

TEST_F(RequestsBody, EnterConfirmsUnlessCancelHoldsTheFocus) {
  piece_ = [&](GuiApp& a, PageSlot& slot) { draw_delete_package_body(a.requests, a, slot); };
  frame();
  frame();
  EXPECT_TRUE(items().has_text("Its files are removed from your qCloud and the package disappears from this list."));
  // Nothing has the focus yet, so Enter means the dialog's main answer, which is to delete.
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_TRUE(body_slot<page_act::ConfirmDeletePackage>(frame()));

  // Pressed on Cancel and let go beside it: no click, but Cancel now holds the focus.
  const KitItem cancel = *items().find("common.cancel");
  frames_.move_mouse(cancel.rect.x + cancel.rect.width / 2, cancel.rect.y + cancel.rect.height / 2);
  EXPECT_FALSE(frame());
  frames_.mouse_button(true);
  EXPECT_FALSE(frame());
  // Leaving the button before release cancels the click, yet the press has already moved the
  // focus. That is the one way here to focus Cancel without closing the dialog.
  frames_.move_mouse(cancel.rect.x + cancel.rect.width / 2, cancel.rect.y + 200);
  EXPECT_FALSE(frame());
  frames_.mouse_button(false);
  EXPECT_FALSE(frame());
  // Enter must now act as a click on Cancel; the shortcut that confirms would otherwise delete
  // what the user is about to keep.
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_TRUE(body_slot<page_act::CancelDeletePackage>(frame()));
  frames_.press(GLFW_KEY_ESCAPE);
  EXPECT_TRUE(body_slot<page_act::CancelDeletePackage>(frame()));
}

// --- Package cells and the activity summary ---

TEST_F(RequestsBody, PackageCellsColourTheirStatusNameBlanksAndShowWhenTheyArrived) {
  records::Package done = body_package("k0"), up = body_package("k1", records::PackageStatus::Uploading),
                   cut = body_package("k2", records::PackageStatus::Abandoned), odd = body_package("k3", records::PackageStatus::Other);
  // Completion and creation are 30 seconds apart, so the two formatted times differ and the test
  // can tell which one a row uses.
  done.completed_at = BODY_NOW - 30;
  // A title of blanks counts as none and shows as "(untitled)"; the blank message on the next
  // package must likewise produce no tooltip.
  done.package_name = "   ";
  done.message = "For the album";
  up.package_name = "Trip";
  up.message = "   ";
  cut.error = "no activity for 24 hours";
  tab().packages_tab = true;
  tab().packages_loaded = true;
  tab().packages = {done, up, cut, odd};
  frame();
  frame();
  EXPECT_TRUE(items().has_text("(untitled)"));
  EXPECT_TRUE(items().has_text("Trip"));
  for (const char* word : {"complete", "uploading", "incomplete", "other"}) EXPECT_TRUE(items().has_text(word)) << word;
  EXPECT_TRUE(items().has_text(format_utc_datetime(BODY_NOW - 30)));  // completed: its completion
  EXPECT_TRUE(items().has_text(format_utc_datetime(BODY_NOW - 60)));  // the others: their creation

  // The name cell's hover shows a message, never one of blanks; the status cell's the hub's error.
  auto hover = [&](const std::string& id, float from_menu) {
    // Aims from the row's menu button leftwards, so that the vertical position is right for
    // whichever row is asked for.
    const KitItem menu = *items().find("request.pkg_menu:" + id);
    frames_.move_mouse(menu.rect.x - from_menu, menu.rect.y + menu.rect.height / 2);
    // Two frames let ImGui register the hover and then draw the tooltip, whose text lands in the
    // same table.
    frame();
    frame();
  };
  // The name cell starts 560 points left of the menu, and 75 further in is its middle, at 485. The
  // status cell comes after 150 and 80 points, and 45 into it leaves 285.
  constexpr float TO_NAME = 560 - 75, TO_STATUS = 560 - 150 - 80 - 45;
  hover("k0", TO_NAME);
  EXPECT_TRUE(items().has_text("For the album"));
  hover("k1", TO_NAME);
  EXPECT_FALSE(items().has_text("   "));
  hover("k2", TO_STATUS);
  EXPECT_TRUE(items().has_text("no activity for 24 hours"));
  // This package has no error of its own, so the text from the row hovered before must be gone.
  hover("k3", TO_STATUS);
  EXPECT_FALSE(items().has_text("no activity for 24 hours"));

  const Palette& p = current_palette();
  EXPECT_EQ(package_status_colour(records::PackageStatus::Uploading), p.warn);
  EXPECT_EQ(package_status_colour(records::PackageStatus::Complete), p.text);
  EXPECT_EQ(package_status_colour(records::PackageStatus::Abandoned), p.error);
  EXPECT_EQ(package_status_colour(records::PackageStatus::Other), weak_text_colour());
  // The word for a status this version does not know is never translated.
  set_language("de");
  EXPECT_EQ(package_status_text(records::PackageStatus::Other), "other");
  EXPECT_NE(package_status_text(records::PackageStatus::Complete), "complete");
  set_language("en");
}

TEST_F(RequestsBody, TheLinkCellIsEmptyForADeletedPortalAndCopiesWhileBusy) {
  records::Portal open = body_portal("a", "A"), gone = body_portal("b", "B");
  gone.revoked = true;
  tab().portals = {open, gone};
  tab().show_deleted = true;
  // Copying a link starts no operation, so it stays available while busy, when the row's menu does
  // not. A deleted portal gets no copy button at all.
  tab().busy = true;
  frame();
  EXPECT_FALSE(drawn("request.copy:b"));
  EXPECT_FALSE(enabled("request.menu:b"));
  EXPECT_FALSE(enabled("request.menu:a"));
  ASSERT_TRUE(enabled("request.copy:a"));
  const PageSlot slot = click("request.copy:a");
  const auto* copy = body_slot<page_act::CopyLink>(slot);
  ASSERT_TRUE(copy) << body_action_name(slot);
  EXPECT_EQ(copy->url, "https://hub.example/p/a");
  // The packages tab's ⟳ is off while busy as well.
  tab().packages_tab = true;
  frame();
  EXPECT_FALSE(enabled("request.pkg_refresh"));
  // Clicked as well as queried, to show that the disabled button really writes no action.
  EXPECT_FALSE(click("request.pkg_refresh"));
  tab().busy = false;
  frame();
  EXPECT_TRUE(body_slot<page_act::Retry>(click("request.pkg_refresh")));
}

TEST_F(RequestsBody, TwoPortalsOfOneNameSendTheirOwnTokens) {
  // Names need not be unique. Entries are keyed by token, so each of the two must send its own.
  tab().portals = {body_portal("one", "Same"), body_portal("two", "Same")};
  for (const char* token : {"one", "two"}) {
    click("request.send_request");
    const PageSlot slot = click(std::string("request.send_to:") + token);
    const auto* send = body_slot<page_act::SendUploadRequest>(slot);
    ASSERT_TRUE(send) << token;
    EXPECT_EQ(send->token, token);
    // Draws once more after the click, so the check that the menu closed sees a fresh table.
    frame();
    EXPECT_FALSE(drawn(std::string("request.send_to:") + token));  // the menu closed
  }
}

TEST_F(RequestsBody, ReceivedSummariesNameTheSenderTitleSizeAndTime) {
  struct Case {
    std::optional<std::string> name, email, title, path;
    std::optional<std::int64_t> completed;
    std::string first_line;
    bool button;
  };
  // A blank name falls back to the trimmed email, and without either the sender is "anonymous".
  // The title is tested for blanks but printed untrimmed, hence the two spaces before "Trip". The
  // button needs a non-empty path.
  const Case cases[] = {
      {"   ", "eve@example.com ", " Trip ", "Requests/P/k", BODY_NOW - 5, "eve@example.com \xE2\x80\x94  Trip ", true},
      {std::nullopt, "  ", "   ", std::string(), std::nullopt, "anonymous \xE2\x80\x94 (untitled)", false},
      {" Ann ", std::nullopt, std::nullopt, std::nullopt, BODY_NOW - 5, "Ann \xE2\x80\x94 (untitled)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    records::Package p = body_package("k");
    p.sender_name = c.name;
    p.sender_email = c.email;
    p.package_name = c.title;
    p.path = c.path;
    p.completed_at = c.completed;
    p.files = 3;
    // Differs from the declared 2048 bytes, so the summary is shown to use the size received.
    p.bytes = 1'500'000;
    std::vector<std::string> folders;
    piece_ = [&](GuiApp& a, PageSlot&) { draw_received_package_summary(a.items, p, folders); };
    frame();
    EXPECT_TRUE(items().has_text(c.first_line));
    EXPECT_TRUE(items().has_text("3 files, " + format_bytes(1'500'000)));
    // A package without a completion time falls back to its creation.
    EXPECT_TRUE(items().has_text(format_utc_datetime(c.completed.value_or(p.created_at))));
    EXPECT_EQ(drawn("request.pkg_open:k"), c.button);
    if (c.button) {
      click("request.pkg_open:k");
      // The click spans several frames, yet the path must be added exactly once. This part reports
      // folders through the vector, not through the slot.
      EXPECT_EQ(folders, std::vector<std::string>{"Requests/P/k"});
    }
  }
  // Only complete packages reach the card, five at most, in list order.
  std::vector<records::Package> list;
  const records::PackageStatus states[] = {records::PackageStatus::Uploading, records::PackageStatus::Complete,
                                           records::PackageStatus::Abandoned, records::PackageStatus::Other};
  // The states repeat every four, with Complete second, so of the indices 0 to 11 only 1, 5 and 9
  // qualify.
  for (int i = 0; i < 12; ++i) list.push_back(body_package("k" + std::to_string(i), states[i % 4]));
  std::vector<std::string> shown;
  // The results are pointers into the list, which therefore has to stay alive and must not be
  // resized while they are used.
  for (const records::Package* p : received_for_summary(list)) shown.push_back(p->id);
  EXPECT_EQ(shown, (std::vector<std::string>{"k1", "k5", "k9"}));
  for (auto& p : list) p.status = records::PackageStatus::Complete;
  // With all twelve complete, the limit of five applies, and the first five in order, k0 to k4,
  // are kept.
  EXPECT_EQ(received_for_summary(list).size(), 5u);
  EXPECT_EQ(received_for_summary(list)[4]->id, "k4");
}

TEST_F(RequestsBody, PickerKeysEscapeAnywhereEnterUnfocusedAndEnterOnCancel) {
  FolderPicker picker{.path = "Inbox", .folders = {"2024"}, .error = std::nullopt, .loading = false};
  piece_ = [&](GuiApp& a, PageSlot& slot) { draw_folder_picker_body(a.items, picker, slot); };
  frame();
  frame();
  // With no button focused, Enter chooses the folder being shown, not the sub-folder in the list.
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_TRUE(body_slot<page_act::ChooseFolder>(frame()));
  frames_.press(GLFW_KEY_ESCAPE);
  EXPECT_TRUE(body_slot<page_act::ClosePicker>(frame()));

  // Pressed on Cancel and let go beside it: no click, but Cancel holds the focus; Enter is its
  // click, and Escape still cancels.
  const KitItem cancel = *items().find("common.cancel");
  frames_.move_mouse(cancel.rect.x + cancel.rect.width / 2, cancel.rect.y + cancel.rect.height / 2);
  EXPECT_FALSE(frame());
  frames_.mouse_button(true);
  EXPECT_FALSE(frame());
  frames_.move_mouse(cancel.rect.x + cancel.rect.width / 2, cancel.rect.y + 200);
  EXPECT_FALSE(frame());
  frames_.mouse_button(false);
  EXPECT_FALSE(frame());
  // The focused Cancel takes Enter for itself, so the picker closes without choosing.
  frames_.press(GLFW_KEY_ENTER);
  EXPECT_TRUE(body_slot<page_act::ClosePicker>(frame()));
  frames_.press(GLFW_KEY_ESCAPE);
  EXPECT_TRUE(body_slot<page_act::ClosePicker>(frame()));

  // Inbox, then its 2024.
  const PageSlot into = click("request.pick_folder.2024");
  ASSERT_TRUE(body_slot<page_act::BrowseFolder>(into));
  EXPECT_EQ(body_slot<page_act::BrowseFolder>(into)->path, "Inbox/2024");
  // A folder without sub-folders still chooses.
  picker.path = "Inbox/2024";
  picker.folders.clear();
  frame();
  EXPECT_TRUE(items().has_text("No sub-folders here"));
  EXPECT_TRUE(body_slot<page_act::ChooseFolder>(click("request.pick_this")));
}

}  // namespace
}  // namespace quarn::gui
