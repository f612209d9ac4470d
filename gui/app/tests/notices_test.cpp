/*
 * Checks how news reaches the user: as a toast, a line in app.notices, a card in the window or a
 * desktop notification. Sources such as tag_toast, tag_notices, tag_other_events and sas_prompts
 * are filled by the test and taken up by the next frame, which turns them into toasts, lines or
 * cards. Whether a card appears, and whether the desktop is told as well, can depend on the
 * frame's focused flag, so tests set it before running the frame. Time is the test clock's, moved
 * by run_frame, so expiry needs no real waiting.
 */
#include "gui/app/notices.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "gui/tags/chat_logic.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/notification_recorder.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Titles come oldest first, in the order that numbers the items: position 1 here is notice-card-1.
std::vector<std::string> card_titles(const GuiApp& app) {
  std::vector<std::string> out;
  for (const NoticeCard& c : app.notice_cards) out.push_back(c.title);
  return out;
}

// notify needs a Frame, so it is called from inside one, with the focus wanted for that frame
// alone. Focus is given back afterwards, but request_attention can still be read from the frame by
// the caller.
void notify_in_frame(GuiFrames& f, std::string title, NoticeAction action = NoticeShowActivity{}, bool focused = true) {
  f.frame().focused = focused;
  f.run_frame_with([&](GuiApp& app, Frame& frame) { notify(app, frame, title, "", action); });
  f.frame().focused = true;
}

TEST(Notices, ToastsHandedOverBrandingFirstAndNoticesBoundedByBatches) {
  GuiFrames f;
  GuiApp& app = f.app();
  struct Case {
    std::optional<std::string> tag, requests, brand;
    std::optional<std::string> shown;
  };
  // When several toasts wait at once, brand wins over requests and requests over tag.
  const Case cases[] = {
      {"tag", "requests", "brand", "brand"},
      {"tag", "requests", std::nullopt, "requests"},
      {"tag", std::nullopt, std::nullopt, "tag"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A toast left from the previous case would otherwise still be there in the last one, which
    // expects none.
    app.toast.reset();
    app.tag_toast = c.tag;
    app.requests_toast = c.requests;
    app.brand_toast = c.brand;
    f.run_frame();
    EXPECT_EQ(app.toast ? std::optional(app.toast->first) : std::nullopt, c.shown);
    if (app.toast) {
      // The second member is the time the toast was taken up. It can be compared exactly because
      // the test clock stands still between frames.
      EXPECT_EQ(app.toast->second, app_clock().mono_now());
    }
    // The losing toasts are cleared too: they are dropped, not shown later.
    EXPECT_FALSE(app.tag_toast || app.requests_toast || app.brand_toast);
  }

  // The range is half open: lines(0, 48) holds 48 lines, "0" to "47".
  const auto lines = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
    return v;
  };
  app.notices = lines(0, 48);
  push_notices(app, lines(48, 50));  // to 50: untouched
  EXPECT_EQ(app.notices, lines(0, 50));
  push_notice(app, "50");  // one line never trims
  EXPECT_EQ(app.notices.size(), 51u);
  // 49 lines and 2 more make 51, one over the bound, so the oldest, "0", goes and "1" to "50"
  // stay.
  app.notices = lines(0, 49);
  push_notices(app, lines(49, 51));  // to 51: the newest 50
  EXPECT_EQ(app.notices, lines(1, 51));
  app.tag_notices = {"from the tag view"};
  f.run_frame();
  EXPECT_TRUE(app.tag_notices.empty());
  EXPECT_EQ(app.notices.back(), "from the tag view");
  // The list held 50 before the frame. Staying at 50 shows that the tag view's lines are added as
  // a batch, which trims, and not by push_notice, which would have left 51.
  EXPECT_EQ(app.notices.size(), 50u);
}

TEST(Notices, CardsExpireAtEightSecondsWithoutInputAndTheFifthDropsTheOldest) {
  GuiFrames f;
  GuiApp& app = f.app();
  notify_in_frame(f, "first");
  // Stops 100 ms short of the limit; the later step of 100 ms lands exactly on 8 seconds, where
  // the card must already be gone.
  f.run_frame(7900ms);
  EXPECT_NE(app.items.find("notice-card-0"), nullptr);
  EXPECT_TRUE(app.items.has_text("first"));
  // The cards keep a frame coming, so they expire with nothing else happening.
  ASSERT_TRUE(app.repaint.deadline());
  // The deadline may be at most 250 ms away, so an expired card does not linger in an idle window.
  EXPECT_LE(*app.repaint.deadline() - app_clock().mono_now(), 250ms);
  f.run_frame(100ms);
  EXPECT_TRUE(app.notice_cards.empty());
  EXPECT_EQ(app.items.find("notice-card-0"), nullptr);

  for (const char* t : {"1", "2", "3", "4", "5"}) notify_in_frame(f, t);
  EXPECT_EQ(card_titles(app), (std::vector<std::string>{"2", "3", "4", "5"}));
  // Draws the cards as they stand after the fifth, so that the items can be looked up.
  f.run_frame();
  for (int i = 0; i < 4; ++i) EXPECT_NE(app.items.find("notice-card-" + std::to_string(i)), nullptr) << i;
}

TEST(Notices, AClickedCardCarriesOutItsActionAndOnlyIt) {
  // The first three members set up the click; the remaining ones are the state expected after it.
  struct Case {
    const char* what;
    NoticeAction action;
    bool session_running;
    std::uint8_t page;
    bool contacts;
    bool activity;
    std::string room_code;
  };
  // Receiving while idle is the one action that empties the room code, making way for a new one. A
  // running session keeps its code.
  const Case cases[] = {
      {"receive while a session runs", NoticeShowReceive{}, true, PAGE_RECEIVE, false, false, "kept-code"},
      {"receive while idle", NoticeShowReceive{}, false, PAGE_RECEIVE, false, false, ""},
      {"requests", NoticeShowRequests{}, false, PAGE_REQUESTS, false, false, "kept-code"},
      {"activity", NoticeShowActivity{}, false, PAGE_SEND, false, true, "kept-code"},
      {"chat", NoticeOpenChat{"ann"}, false, PAGE_SEND, true, false, "kept-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuiFrames f;
    GuiApp& app = f.app();
    app.security_level = SecurityProfile::Standard;  // no first-run dialog over the cards
    app.room_code = "kept-code";
    // Open settings and a pending page prompt are put in place to see what the click clears:
    // settings close in all cases, the prompt goes only when the page changes.
    app.show_settings = true;
    app.page_prompt = std::pair<std::string, std::string>("a", "b");
    app.transfer.with([&](SessionStatus& s) { s.state = c.session_running ? SESSION_CONNECTED : SESSION_IDLE; });
    // Raised first, so it becomes card 0 and the card under test card 1. It must survive the
    // click.
    notify_in_frame(f, "other");
    notify_in_frame(f, "this", c.action);
    // A card has to be drawn before it can be found and clicked.
    f.run_frame();
    ASSERT_TRUE(f.click("notice-card-1"));
    EXPECT_EQ(card_titles(app), std::vector<std::string>{"other"});
    EXPECT_EQ(app.page, c.page);
    EXPECT_FALSE(app.show_settings);
    EXPECT_EQ(app.show_contacts, c.contacts);
    EXPECT_EQ(app.show_activity, c.activity);
    EXPECT_EQ(app.room_code, c.room_code);
    // The app starts on the send page, so ending there means that the page did not change.
    EXPECT_EQ(app.page_prompt.has_value(), c.page == PAGE_SEND);
    if (c.contacts) {
      EXPECT_EQ(app.chat_to_open, "ann");
    }
  }
}

TEST(Notices, TagEventsAndConfirmationsRaiseCardsByFocusAndMute) {
  GuiFrames f;
  GuiApp& app = f.app();
  app.muted_chats = {"mute"};
  const auto event = [](std::string kind, std::string from) {
    TagEvent e;
    e.kind = std::move(kind);
    e.from = std::move(from);
    e.files = {{"a.txt", 1000}, {"b.txt", 500}};
    e.total_bytes = 1500;
    return e;
  };
  // Focused: contact events always raise a card, offers never.
  app.tag_other_events = {event("contactRequest", "ann"), event("offer", "bob"), event("message", "x"),
                          event("contactAccepted", "cy")};
  f.run_frame();
  EXPECT_EQ(card_titles(app), (std::vector<std::string>{"@ann wants to add you as a contact",
                                                        "@cy accepted your contact request"}));
  EXPECT_TRUE(app.tag_other_events.empty());
  app.notice_cards.clear();
  // Unfocused: an offer raises one, unless its conversation is muted.
  f.frame().focused = false;
  // Both offers arrive in one batch, so the muted one must be skipped without stopping the one
  // after it.
  app.tag_other_events = {event("offer", "mute"), event("offer", "bob")};
  f.run_frame();
  ASSERT_EQ(card_titles(app), std::vector<std::string>{"Incoming files from @bob"});
  // Sizes count in thousands: 1000 + 500 bytes read as 1.5 KB.
  EXPECT_EQ(app.notice_cards[0].body, "a.txt, b.txt \u00B7 1.5 KB");
  EXPECT_EQ(app.notice_cards[0].action, NoticeAction(NoticeShowReceive{}));
  EXPECT_TRUE(f.frame().request_attention);
  app.notice_cards.clear();

  // Two confirmations while focused: none; a third after the focus went: one.
  f.frame().focused = true;
  const auto add_prompt = [&] { app.sas_prompts.with([](SasPrompts& p) { p.push_back(SasPrompt{}); }); };
  add_prompt();
  add_prompt();
  f.run_frame();
  EXPECT_TRUE(app.notice_cards.empty());
  // The mark follows the queue's length even while focused. Otherwise losing focus would raise a
  // card for two requests the user has already had in view.
  EXPECT_EQ(app.seen_connection_requests, 2u);
  f.frame().focused = false;
  f.run_frame();
  EXPECT_TRUE(app.notice_cards.empty());  // no growth, no card
  // The queue grows from 2 to 3, above the mark, and the window has no focus: both are needed for
  // the card.
  add_prompt();
  f.run_frame();
  ASSERT_EQ(card_titles(app), std::vector<std::string>{"Incoming connection request"});
  EXPECT_EQ(app.notice_cards[0].action, NoticeAction(NoticeShowActivity{}));
  // A shrinking queue lowers the mark, so the next growth raises a card again.
  app.sas_prompts.with([](SasPrompts& p) { p.pop_front(); });
  f.run_frame();
  // The mark was 3. Had it stayed there, a new request bringing the queue from 2 back to 3 would
  // go unnoticed.
  EXPECT_EQ(app.seen_connection_requests, 2u);
}

// A card's body from outside (an offer's file names, a message) shows unsafe characters as
// escapes and keeps ordinary text and a message's line breaks as they are.
TEST(Notices, CardBodiesShowOutsideTextWithItsEscapes) {
  const struct {
    std::vector<TagFile> files;
    std::string body;
  } offers[] = {{{{"x\u202etxt.exe", 1000}, {"b.txt", 500}}, "x\\u{202e}txt.exe, b.txt \u00B7 1.5 KB"},
                {{{"a.txt", 1000}}, "a.txt \u00B7 1.0 KB"}};
  for (const auto& c : offers) {
    TagEvent e;
    e.files = c.files;
    // total_bytes is not filled in here, so the size in the summary has to come from the files
    // themselves.
    EXPECT_EQ(offer_summary(e), c.body);
  }
  const struct {
    std::string text, body;
  } messages[] = {{"hi \u202etxt.exe", "hi \\u{202e}txt.exe"}, {"see you\nsoon", "see you\nsoon"}};
  for (const auto& c : messages) EXPECT_EQ(notification_body(c.text), c.body) << c.text;
}

TEST(Notices, UnfocusedCardsAlsoGoToTheDesktop) {
  quarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  // Points the process at the private bus before the frames exist, so no notification reaches the
  // desktop of whoever runs the test. It is declared after the bus and so is undone before the bus
  // goes away.
  quarn::testing::ProcessEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  GuiFrames f;
  GuiApp& app = f.app();
  {
    // The recorder plays the notification service for this block; its end leaves the bus running
    // with nobody to answer.
    quarn::testing::NotificationRecorder recorder(bus.address());
    ASSERT_TRUE(recorder.ok());
    notify_in_frame(f, "while focused", NoticeShowActivity{}, true);
    EXPECT_FALSE(f.frame().request_attention);
    notify_in_frame(f, "Incoming connection request", NoticeShowActivity{}, false);
    EXPECT_TRUE(f.frame().request_attention);
    // Delivery goes over the bus and takes real time, so the test waits for the first arrival
    // before counting.
    ASSERT_TRUE(recorder.wait_for(1));
    const auto got = recorder.received();
    ASSERT_EQ(got.size(), 1u);  // the focused one never went out
    EXPECT_EQ(got[0].summary, "Incoming connection request");
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[0].app_name, "quarn-gui");
  }
  // Nobody serves notifications now: the card appears all the same.
  notify_in_frame(f, "unheard", NoticeShowActivity{}, false);
  // Focus decides about the desktop and not about the card: the one raised while focused is in the
  // list as well.
  EXPECT_EQ(card_titles(app), (std::vector<std::string>{"while focused", "Incoming connection request", "unheard"}));
}

}  // namespace
}  // namespace quarn::gui
