// The view selection on headless frames of the real application: the page switch and its code
// rule, one covering view at a time whatever is clicked, and the heading each view draws.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Fakes a session by writing only the two fields the pages read, with no job or connection behind
// it. The page and the state are set separately, so a test can pair a running state with another
// page, with PAGE_NONE or with an ended session.
void start_session(GuiApp& app, std::uint8_t page, std::uint8_t state = SESSION_CONNECTED) {
  app.transfer_page = page;
  app.transfer.with([&](SessionStatus& s) { s.state = state; });
}

// Adds the flags as integers, so the result is the number of views open at once: 0 means the page
// itself shows, and 2 or more means two views claim the same space.
int covering(const GuiApp& app) {
  return app.show_start + app.show_settings + app.show_activity + app.show_speedtest + app.show_contacts;
}

// Used with regex_match, which must match the whole string, so a code of 29 or 31 characters fails
// too.
const std::regex BASE32_CODE("[A-Z2-7]{30}");
// One word and eleven more behind hyphens make twelve.
const std::regex WORD_CODE("[a-z]+(-[a-z]+){11}");

TEST(SwitchPage, CodeRuleByPageAndSession) {
  struct Case {
    const char* name;
    std::uint8_t from, to;
    std::string code_before;
    bool session;
    bool gen_words;
    // The code afterwards: a literal, or one of the two generated forms.
    std::string want;
    // When set, the code is checked against this form and `want` is ignored, because a generated
    // code has no fixed value to compare with.
    const std::regex* want_form = nullptr;
  };
  const std::vector<Case> cases = {
      {"same page keeps the code", PAGE_SEND, PAGE_SEND, "kept", false, false, "kept"},
      {"same page with an empty code generates none", PAGE_SEND, PAGE_SEND, "", false, false, ""},
      {"send, idle, empty: base32", PAGE_RECEIVE, PAGE_SEND, "", false, false, "", &BASE32_CODE},
      {"send, idle, empty: twelve words", PAGE_RECEIVE, PAGE_SEND, "", false, true, "", &WORD_CODE},
      {"send keeps a code it has", PAGE_RECEIVE, PAGE_SEND, "ABC", false, false, "ABC"},
      {"send while a session runs stays empty", PAGE_RECEIVE, PAGE_SEND, "", true, false, ""},
      {"receive idle empties", PAGE_SEND, PAGE_RECEIVE, "ABC", false, false, ""},
      {"receive while a session runs keeps", PAGE_SEND, PAGE_RECEIVE, "ABC", true, false, "ABC"},
      {"cloud keeps", PAGE_SEND, PAGE_CLOUD, "ABC", false, false, "ABC"},
      {"storages keeps", PAGE_SEND, PAGE_CONNECTIONS, "ABC", false, false, "ABC"},
      {"requests keeps", PAGE_SEND, PAGE_REQUESTS, "ABC", false, false, "ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh application for each row, so no code, page or session carries over from the row
    // before.
    GuiApp app;
    app.page = c.from;
    app.room_code = c.code_before;
    app.gen_words = c.gen_words;
    // Opened before every switch, so the zero expected below proves that switch_page closes a
    // covering view, even when the page stays the same.
    app.show_settings = true;
    // The session belongs to the Send page in each row that has one, including the row that
    // switches to Receive and expects "ABC" to stay.
    if (c.session) start_session(app, PAGE_SEND);
    switch_page(app, c.to);
    EXPECT_EQ(app.page, c.to);
    EXPECT_EQ(covering(app), 0);
    if (c.want_form) {
      EXPECT_TRUE(std::regex_match(app.room_code, *c.want_form)) << app.room_code;
    } else {
      EXPECT_EQ(app.room_code, c.want);
    }
  }
}

TEST(PageTitle, CoveringViewFirstThenThePage) {
  struct Case {
    const char* name;
    // A pointer to the flag to raise, or null for the rows that test the page alone.
    bool GuiApp::* view;
    std::uint8_t page;
    const char* want;
  };
  // The view rows sit on PAGE_CLOUD, so a title that ignored the open view would come out as
  // "qCloud" and fail.
  const std::vector<Case> cases = {
      {"settings", &GuiApp::show_settings, PAGE_CLOUD, "Settings"},
      {"activity", &GuiApp::show_activity, PAGE_CLOUD, "Activity"},
      {"speed test", &GuiApp::show_speedtest, PAGE_CLOUD, "Speed test"},
      {"contacts", &GuiApp::show_contacts, PAGE_CLOUD, "Contacts"},
      {"send", nullptr, PAGE_SEND, "Send files"},
      {"receive", nullptr, PAGE_RECEIVE, "Receive files"},
      {"cloud", nullptr, PAGE_CLOUD, "qCloud"},
      {"storages", nullptr, PAGE_CONNECTIONS, "Storages"},
      {"requests", nullptr, PAGE_REQUESTS, "Request files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiApp app;
    app.page = c.page;
    if (c.view) app.*(c.view) = true;
    EXPECT_EQ(page_title(app), c.want);
  }
}

class PanelTest : public ::testing::Test {
 protected:
  // Closes the start view, which would otherwise count as a covering view, and draws one frame so
  // that the tests begin from a drawn page.
  void SetUp() override {
    f.app().security_level = SecurityProfile::Standard;
    f.app().show_start = false;
    f.run_frame();
  }
  GuiFrames f;
};

TEST_F(PanelTest, EveryClickLeavesAtMostOneCoveringView) {
  // The sidebar's entries in an order that crosses tabs and views, each clicked on the live frame.
  const std::vector<std::string> clicks = {"nav.start",    "settings.title", "lan.send",      "nav.activity",
                                           "nav.contacts", "lan.receive",    "nav.speedtest", "settings.title",
                                           "cloud.title",  "nav.start",      "nav.activity",  "request.title",
                                           "nav.connections", "nav.contacts"};
  GuiApp& app = f.app();
  for (const std::string& key : clicks) {
    SCOPED_TRACE(key);
    // Stops at the first failed click, since each later step depends on the view the earlier ones
    // left.
    ASSERT_TRUE(f.click(key));
    // At most one rather than exactly one, because an entry that selects a page leaves no view
    // open.
    EXPECT_LE(covering(app), 1);
  }
  // The last two clicks decide both results: nav.connections sets the page, then nav.contacts
  // opens its view over it and leaves that page selected underneath.
  EXPECT_TRUE(app.show_contacts);
  EXPECT_EQ(app.page, PAGE_CONNECTIONS);
}

TEST_F(PanelTest, HeadingPerView) {
  struct Case {
    const char* name;
    std::uint8_t page;
    bool GuiApp::* view;
    const char* heading;  // null: no title heading
  };
  const std::vector<Case> cases = {
      {"storages has none", PAGE_CONNECTIONS, nullptr, nullptr},
      {"cloud", PAGE_CLOUD, nullptr, "qCloud"},
      {"requests", PAGE_REQUESTS, nullptr, "Request files"},
      {"settings", PAGE_SEND, &GuiApp::show_settings, "Settings"},
      {"activity", PAGE_SEND, &GuiApp::show_activity, "Activity"},
      {"send idle: the action row, no title", PAGE_SEND, nullptr, nullptr},
  };
  GuiApp& app = f.app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.page = c.page;
    // The rows share one application, so the view raised by the previous row has to be lowered
    // first; otherwise "activity" would run with the settings flag still set.
    close_views(app);
    if (c.view) app.*(c.view) = true;
    f.run_frame();
    for (const char* title : {"qCloud", "Request files", "Settings", "Activity", "Storages", "Send files"}) {
      // The sidebar draws its labels at 14.5 pt; a heading is a second drawn text of the same words.
      const auto& texts = app.items.texts();
      const auto n = std::count(texts.begin(), texts.end(), std::string(title));
      const bool sidebar_label = std::string(title) != "Send files";
      // In the "cloud" row "qCloud" is wanted twice, as heading and sidebar label, and "Settings"
      // once, as label only. "Send files" has no label and heads no row here, so it is wanted zero
      // times throughout.
      const long want = (c.heading && std::string(c.heading) == title ? 1 : 0) + (sidebar_label ? 1 : 0);
      EXPECT_EQ(n, want) << title;
    }
  }
}

// Send and Receive head their page with the action row, and with the page's plain title instead only
// while a session started on the other page runs.
TEST_F(PanelTest, TransferPagesShowThePlainTitleOnlyWhileTheOtherPageTransfers) {
  struct Case {
    const char* name;
    std::uint8_t shown, transfer_page, state;
    const char* title;  // null: the action row instead
    const char* row_item;
  };
  const std::vector<Case> cases = {
      {"send over a connected receive", PAGE_SEND, PAGE_RECEIVE, SESSION_CONNECTED, "Send files", nullptr},
      {"receive over a connected send", PAGE_RECEIVE, PAGE_SEND, SESSION_CONNECTED, "Receive files", nullptr},
      {"send over its own session", PAGE_SEND, PAGE_SEND, SESSION_CONNECTED, nullptr, "host.stop"},
      {"a running session of no page", PAGE_RECEIVE, PAGE_NONE, SESSION_CONNECTED, nullptr, "client.disconnect"},
      {"the other page's session ended", PAGE_SEND, PAGE_RECEIVE, SESSION_DONE, nullptr, "host.send_copy"},
  };
  GuiApp& app = f.app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites both the page and the state left by the previous row, as the application is
    // shared.
    start_session(app, c.transfer_page, c.state);
    app.page = c.shown;
    f.run_frame();
    // Both titles are checked in every row: the first wants "Send files" present and "Receive
    // files" absent, and a row with a null title wants neither.
    for (const char* title : {"Send files", "Receive files"})
      EXPECT_EQ(app.items.has_text(title), c.title && std::string(c.title) == title) << title;
    if (c.row_item) {
      EXPECT_TRUE(app.items.find(c.row_item));
    }
    for (const char* key : {"host.stop", "client.disconnect", "host.send_copy"}) {
      // With a null row_item all three keys must be absent, so the plain title replaces the action
      // row instead of joining it.
      if (!c.row_item || std::string(c.row_item) != key) {
        EXPECT_FALSE(app.items.find(key)) << key;
      }
    }
  }
}

TEST_F(PanelTest, AClickThatChangesTheViewAsksForTheFrameThatShowsIt) {
  // The change lands at the end of the click's frame; without a frame after it, nothing shows it.
  testing::RepaintRecorder repaint(f.app().repaint);
  // Lets the frames that start-up asked for run out, so they are not counted below.
  f.settle();
  const auto idle = repaint.posts();
  f.settle();
  // A settled view must post nothing more; if it kept asking for frames, the growth checked after
  // each click would prove nothing.
  EXPECT_EQ(repaint.posts(), idle);
  for (const char* key : {"nav.activity", "menu_icon_button", "app_icon_button", "lan.receive"}) {
    f.run_frame();  // the view the last click chose
    // Read again for every click and after the frame above, so only posts made from this click on
    // can satisfy the check.
    const auto before = repaint.posts();
    ASSERT_TRUE(f.click(key)) << key;
    EXPECT_GT(repaint.posts(), before) << key;
  }
}

}  // namespace
}  // namespace quarn::gui
