// The chat's small routines as tables of their edge cases, the chat menu and clear history on
// headless frames, and the frame's chat upkeep: live messages, notifications, send results, history
// pages, deletes and their failures.

#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/core.h>

#include <set>
#include <string>
#include <vector>

#include "gui/app/chat_upkeep.hpp"
#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/tags/chat_logic.hpp"
#include "tag/chat_prefs.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/notification_recorder.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Reads the frames' own clock, which moves on as frames run; a value taken before a frame may be
// behind one taken after it.
std::int64_t wall_seconds(GuiFrames& f) {
  return std::chrono::duration_cast<std::chrono::seconds>(f.clock().wall.time_since_epoch()).count();
}

// --- Utilities ---

TEST(ChatUtilities, ReplyQuotesSplitAtTheirFirstNonQuoteLine) {
  const struct {
    std::string body;
    // Without a quote, the rest is the body unchanged, marks included. A quote line needs "> " at
    // its very start: ">x" and an indented mark do not count, and a ">b" after a real quote line
    // ends the quote and stays in the rest.
    std::optional<std::string> quote;
    std::string rest;
  } cases[] = {
      {"> one\n> two\nplain", "one\ntwo", "plain"},
      {">x\nplain", std::nullopt, ">x\nplain"},
      {"> one\n\nplain", "one", "\nplain"},
      {"> ", std::nullopt, "> "},
      {"> only", "only", ""},
      {"> a \r\nrest", "a", "rest"},
      {"  > indented\nx", std::nullopt, "  > indented\nx"},
      {"> a\n>b", "a", ">b"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const ReplyQuote got = split_reply_quote(c.body);
    EXPECT_EQ(got.quote, c.quote);
    EXPECT_EQ(got.rest, c.rest);
  }
}

TEST(ChatUtilities, PreviewsCountCharactersAndMarkMore) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string preview;
  } cases[] = {
      {"hello world", 5, "hello\u2026"},  {"hello\nsecond", 5, "hello\u2026"}, {"hello\n", 5, "hello"},
      {"\n\n", 5, "\u2026"},              {"  ", 5, ""},                       {"\n", 5, ""},
      {"\n  \nhi there", 5, "hi th\u2026"}, {"h\u00e9llo!", 5, "h\u00e9llo\u2026"}, {"abc\r\n", 5, "abc"},
      {"abcde", 5, "abcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_preview(c.text, c.limit), c.preview) << c.text;
}

TEST(ChatUtilities, OfferSummariesNameThreeFilesAndADecimalSize) {
  const std::vector<TagFile> five = {{"a.txt", 1}, {"b.txt", 1}, {"c.txt", 1}, {"d.txt", 1}, {"e.txt", 1}};
  const std::vector<TagFile> one = {{"a.txt", 1}};
  const struct {
    std::vector<TagFile> files;
    // Given apart from the files, whose own sizes do not enter the text: five files of 1 byte with
    // a total of 1500 read 1.5 KB. A total of 0 leaves the size off, and TB is the largest unit,
    // so 5'000'000'000'000'000 reads 5000.0 TB.
    std::uint64_t total;
    std::string text;
  } cases[] = {
      {five, 1500, "a.txt, b.txt, c.txt, \u2026  (1.5 KB)"},
      {one, 0, "a.txt"},
      {one, 999, "a.txt  (999 B)"},
      {one, 1234, "a.txt  (1.2 KB)"},
      {one, 2'000'000, "a.txt  (2.0 MB)"},
      {one, 5'000'000'000'000'000, "a.txt  (5000.0 TB)"},
      {{}, 0, ""},
      // Names from the peer show their unsafe characters as escapes.
      {{{"x\u202etxt.exe", 1}, {"b.txt", 1}}, 0, "x\\u{202e}txt.exe, b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_summary(c.files, c.total), c.text);
}

// The counter belongs to the chat state and goes on from one message to the next, so a result can
// be matched to its own line.
TEST(ChatUtilities, EachSentMessageTakesTheNextLocalId) {
  ChatState chat;
  ChatActions actions;
  const std::string first = queue_outgoing_message("bob", chat, "one", actions);
  const std::string second = queue_outgoing_message("bob", chat, "two", actions);
  EXPECT_EQ(first, "tmp-1");
  EXPECT_EQ(second, "tmp-2");
  ASSERT_EQ(actions.size(), 2u);
  // The action carries the same id as the line, which is what lets the send's result find the line
  // again.
  EXPECT_EQ(std::get<chat_action::SendMessage>(actions[1]), (chat_action::SendMessage{"bob", "tmp-2", "two"}));
  const Conversation& c = chat.conversations.at("bob");
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_TRUE(c.messages[1].mine && c.messages[1].pending && !c.messages[1].failed);
  // An own message has no number until a history page brings one.
  EXPECT_EQ(c.messages[1].seq, 0);
  EXPECT_TRUE(chat.scroll_to_bottom);
  EXPECT_GT(c.last_ts, 0);
}

// --- Menu and clear history ---

class ChatMenu : public ::testing::Test {
 protected:
  ChatState& chat() { return f_.app().chat; }
  // Draws the menu alone in a fixed window. The items are cleared first, so shows() and find() see
  // this frame's entries and none left from an earlier menu.
  void menu(const std::string& peer) {
    f_.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 400));
      ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
      chat_context_menu(a.items, a.chat, peer);
      ImGui::End();
    });
  }
  // The first draw registers the entry so that it has a place to click; the click then redraws
  // through the callback. A failed ASSERT here leaves only this helper, not the test that called
  // it.
  void pick(const std::string& peer, std::string_view key) {
    menu(peer);
    ASSERT_TRUE(f_.click(key, [&] { menu(peer); })) << key;
  }
  bool shows(std::string_view key) { return f_.app().items.find(key) != nullptr; }
  // Reads the saved preferences again instead of the chat state, so it shows whether a change was
  // really stored. A peer without an entry gives a default ChatPref.
  ChatPref stored(const std::string& peer) { return tag::load_chat_prefs()[peer]; }

  GuiFrames f_;
};

TEST_F(ChatMenu, ArchivingUnpinsAndUnarchivingDoesNotPinAgain) {
  menu("bob");
  EXPECT_TRUE(shows("chat.pin_chat") && shows("chat.archive") && shows("chat.mute"));
  pick("bob", "chat.pin_chat");
  EXPECT_TRUE(chat().chat_prefs["bob"].pinned);
  EXPECT_TRUE(stored("bob").pinned) << "saved";
  // Archiving drops the pin for good: nothing remembers it, so unarchiving below leaves the chat
  // unpinned.
  pick("bob", "chat.archive");
  EXPECT_TRUE(chat().chat_prefs["bob"].archived);
  EXPECT_FALSE(chat().chat_prefs["bob"].pinned);
  pick("bob", "chat.unarchive");
  EXPECT_FALSE(chat().chat_prefs["bob"].archived);
  EXPECT_FALSE(chat().chat_prefs["bob"].pinned);

  // Pinned while archived: stays pinned when unarchived.
  pick("bob", "chat.archive");
  // Pinning is still open to an archived chat, and this later pin is not undone by unarchiving.
  pick("bob", "chat.pin_chat");
  pick("bob", "chat.unarchive");
  EXPECT_TRUE(chat().chat_prefs["bob"].pinned);
  menu("bob");
  EXPECT_TRUE(shows("chat.unpin_chat") && shows("chat.archive"));
  pick("bob", "chat.mute");
  menu("bob");
  EXPECT_TRUE(shows("chat.unmute"));
  EXPECT_EQ(f_.app().items.find("chat.unmute")->label, "Unmute notifications");
  EXPECT_TRUE(stored("bob").muted);
}

TEST_F(ChatMenu, ClearingMovesTheMarksUpOnlyAndFollowsAFutureMessage) {
  const std::int64_t now = wall_seconds(f_);
  Conversation& c = conversation_entry("bob", chat());
  // The second message is stamped an hour ahead of the clock, as from a peer whose clock is wrong.
  // A time mark of just now would lie before it, so the clear has to take the larger of the two
  // times.
  c.messages = {{7, now - 50, "m7", "old", false, false, false}, {9, now + 3600, "m9", "skewed", false, false, false}};
  c.unread = 2;
  c.has_older = true;
  c.oldest_seq = 7;
  c.last_ts = now + 3600;
  // The draft is not history and has to outlive the clear.
  c.draft = "keep";
  chat().chat_prefs["bob"].pinned_msg_id = "m7";
  chat().chat_prefs["bob"].pinned_msg_body = "old";
  pick("bob", "chat.clear_history");
  ChatPref p = chat().chat_prefs["bob"];
  EXPECT_EQ(p.cleared_seq, 9);
  EXPECT_EQ(p.cleared_ts, now + 3600) << "the message's time, not now";
  EXPECT_TRUE(p.pinned_msg_id.empty() && p.pinned_msg_body.empty());
  const Conversation& after = chat().conversations["bob"];
  EXPECT_TRUE(after.messages.empty());
  EXPECT_EQ(after.unread, 0u);
  EXPECT_FALSE(after.oldest_seq || after.has_older || after.loading);
  // The emptied conversation counts as loaded, with no older messages and no request under way.
  EXPECT_TRUE(after.loaded);
  EXPECT_EQ(after.last_ts, now + 3600);
  EXPECT_EQ(after.draft, "keep");
  EXPECT_EQ(stored("bob").cleared_seq, 9);

  // Again with nothing loaded: the marks never go down; the time is at least now.
  clear_chat_history("bob", chat());
  EXPECT_EQ(chat().chat_prefs["bob"].cleared_seq, 9);
  EXPECT_EQ(chat().chat_prefs["bob"].cleared_ts, now + 3600);
  // No conversation exists for this peer, so there is no message time to compare with and the mark
  // comes from the clock alone.
  clear_chat_history("new", chat());
  EXPECT_EQ(chat().chat_prefs["new"].cleared_ts, wall_seconds(f_)) << "the frames moved the clock on";
}

TEST_F(ChatMenu, DeleteChatKeepsTheContactAndClosesOnlyTheOpenChat) {
  chat().chat_prefs["bob"] = ChatPref{.pinned = true, .archived = true, .muted = true};
  chat().chat_prefs["bob"].deleted = {"x"};
  // Another chat is open, so deleting bob's must leave the selection alone; the second delete runs
  // with bob's chat open and must close it.
  chat().selected_chat = "ann";
  conversation_entry("bob", chat()).messages.push_back({3, 10, "m3", "hi", false, false, false});
  pick("bob", "chat.delete_chat");
  EXPECT_EQ(chat().selected_chat, "ann");
  const ChatPref p = chat().chat_prefs["bob"];
  EXPECT_FALSE(p.pinned || p.archived || p.muted);
  // Deleting also clears the history: the mark takes the number of the one message shown.
  EXPECT_EQ(p.cleared_seq, 3);
  // The list of deleted messages is kept while the flags are reset, so those messages stay hidden
  // should a page bring them again.
  EXPECT_EQ(p.deleted, std::vector<std::string>{"x"});
  EXPECT_TRUE(chat().conversations["bob"].messages.empty());
  chat().selected_chat = "bob";
  pick("bob", "chat.delete_chat");
  EXPECT_FALSE(chat().selected_chat);
}

TEST_F(ChatMenu, TheGateNoticeAndTheLoadingLine) {
  ChatActions actions;
  // Draws both widgets in a window 600 wide at the left edge, with or without the button. It
  // serves as the redraw for the click as well.
  const auto draw = [&](bool with_button) {
    f_.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 400));
      ImGui::Begin("gate", nullptr, ImGuiWindowFlags_NoDecoration);
      gate_notice_column(a.items, with_button ? std::optional(GateButton{"settings.sign_in", "Sign in"}) : std::nullopt,
                         actions, "Sign in to use contacts and chat.");
      draw_chat_loading(a.items, &a.repaint);
      ImGui::End();
    });
  };
  draw(false);
  EXPECT_TRUE(f_.app().items.has_text("Sign in to use contacts and chat."));
  EXPECT_TRUE(f_.app().items.has_text("Loading\u2026"));
  EXPECT_FALSE(shows("settings.sign_in"));
  draw(true);
  // Points into the item list, which the next draw clears, so the position is checked before the
  // click redraws.
  const KitItem* button = f_.app().items.find("settings.sign_in");
  ASSERT_TRUE(button);
  // The middle of the 600 wide window is 300.
  EXPECT_NEAR(button->rect.x + button->rect.width / 2, 300, 20) << "centred";
  ASSERT_TRUE(f_.click("settings.sign_in", [&] { draw(true); }));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<chat_action::SignIn>(actions[0]));
}

// --- The frame's chat upkeep ---

class ChatUpkeep : public ::testing::Test {
 protected:
  ChatUpkeep() {
    // Signed in from the start; the sign-out test takes the account away again.
    app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
  }
  GuiApp& app() { return f_.app(); }
  ChatState& chat() { return app().chat; }
  void frame(bool focused = true) {
    f_.run_frame_with([&](GuiApp& a, Frame& fr) {
      fr.focused = focused;
      take_chat_events(a, fr);
    });
  }
  // Only queues the event. Several calls before one frame() are handled in that same frame, in
  // order.
  void live(std::string id, std::string body, std::int64_t ts = 100, bool replay = false, std::string from = "bob") {
    TagEvent e;
    e.kind = std::string(TAG_MESSAGE);
    e.id = std::move(id);
    e.from = std::move(from);
    e.body = std::move(body);
    e.ts = ts;
    e.replay = replay;
    app().tag_view.message_events.push_back(std::move(e));
  }
  void page(std::vector<tag::ChatMessage> messages, std::string peer = "bob") {
    // The leading 0 marks a page asked for without a cursor, the newest one. Messages have to be
    // given newest first, as the hub sends them.
    app().tag_view.history_results.push_back({0, std::move(peer), std::move(messages)});
  }
  std::vector<std::string> ids(const std::string& peer = "bob") {
    std::vector<std::string> out;
    for (const ChatLine& m : chat().conversations[peer].messages) out.push_back(m.id);
    return out;
  }
  // from_seq is the lowest number: newest_first(100, 50) runs from h149 down to h100.
  static std::vector<tag::ChatMessage> newest_first(int from_seq, int count) {
    std::vector<tag::ChatMessage> out;
    for (int i = 0; i < count; ++i) {
      const int seq = from_seq + count - 1 - i;
      out.push_back({fmt::format("h{}", seq), seq, false, "b", 1000 + seq});
    }
    return out;
  }

  GuiFrames f_;
};

TEST_F(ChatUpkeep, AMessageLiveAndThenInAPageIsKeptOnce) {
  live("m5", "hello", 105);
  frame();
  // m5 is shown already, so only m4 and m6 are new. m5 keeps its place at the end although m6 has
  // the higher number.
  page({{"m6", 6, true, "mine", 106}, {"m5", 5, false, "hello", 105}, {"m4", 4, false, "before", 104}});
  frame();
  // The page's new messages, oldest first, go before the ones shown.
  EXPECT_EQ(ids(), (std::vector<std::string>{"m4", "m6", "m5"}));
  const Conversation& c = chat().conversations["bob"];
  EXPECT_TRUE(c.messages[1].mine);
  EXPECT_EQ(c.messages[2].seq, 5) << "the live copy takes the page's sequence number";
  EXPECT_EQ(c.oldest_seq, 4);
  // The newest time seen, from the page's m6, and not that of the last line shown, which is 105.
  EXPECT_EQ(c.last_ts, 106);
  EXPECT_TRUE(c.loaded);
}

TEST_F(ChatUpkeep, ReplaysAtOrBeforeTheClearedPointAreDropped) {
  // The time mark holds for replays only and includes its own second: the replay at 200 goes and
  // the one at 201 stays, while the live message at 150 is kept. A deleted id and an empty body
  // are dropped whatever their time.
  chat().chat_prefs["bob"].cleared_ts = 200;
  chat().chat_prefs["bob"].deleted = {"gone"};
  live("r1", "old replay", 200, true);
  live("r2", "new replay", 201, true);
  live("l1", "live", 150, false);
  live("gone", "deleted", 300, false);
  live("e1", "", 300, false);
  frame();
  EXPECT_EQ(ids(), (std::vector<std::string>{"r2", "l1"}));
}

TEST_F(ChatUpkeep, NotificationsReachTheDesktopCutAtEightyCharactersAndSkipTheFocusedOpenChat) {
  // The bus comes first because the variable and the recorder need its address, and the variable
  // must be set before the frames that send notifications. Destruction runs the other way round.
  quarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::ProcessEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  quarn::testing::NotificationRecorder recorder(bus.address());
  ASSERT_TRUE(recorder.ok());

  // 80 characters whole, 81 cut to 80 and "…", the cut never inside the two bytes of "é".
  const std::string eighty = std::string(79, 'a') + "\u00e9";
  const std::string eighty_one = eighty + "b";
  live("a", eighty, 1);
  live("b", eighty_one, 2);
  live("c", "replayed", 3, true);
  live("d", "from mia", 4, false, "mia");
  chat().chat_prefs["mia"].muted = true;
  frame(false);
  // Only a and b raise a card. The replay c raises none but still counts as unread, which makes 3
  // for bob, and mia is muted.
  ASSERT_EQ(app().notice_cards.size(), 2u);
  EXPECT_EQ(app().notice_cards[1].action, NoticeAction{NoticeOpenChat{"bob"}});
  EXPECT_EQ(chat().conversations["bob"].unread, 3u);
  EXPECT_EQ(chat().conversations["mia"].unread, 1u) << "muted still counts, silently";

  // The open chat of a focused window: nothing raised, nothing unread; unfocused: both.
  app().show_contacts = true;
  // Selecting the chat is not enough: the contacts must be on show and the window focused for a
  // message to count as seen.
  chat().selected_chat = "bob";
  chat().conversations["bob"].unread = 0;
  chat().scroll_to_bottom = false;
  live("e", "seen", 5);
  frame(true);
  EXPECT_EQ(app().notice_cards.size(), 2u);
  EXPECT_EQ(chat().conversations["bob"].unread, 0u);
  EXPECT_TRUE(chat().scroll_to_bottom);
  live("f", "away", 6);
  // The same chat is still selected, but without focus the message is raised and counted again.
  frame(false);
  EXPECT_EQ(app().notice_cards.size(), 3u);
  EXPECT_EQ(chat().conversations["bob"].unread, 1u);

  // Each desktop notification leaves on a worker of its own: they may arrive in any order.
  ASSERT_TRUE(recorder.wait_for(3));
  // A multiset compares without order and still notices a body that came twice.
  std::multiset<std::string> bodies;
  for (const auto& n : recorder.received()) {
    EXPECT_EQ(n.summary, "New message from @bob");
    EXPECT_EQ(n.app_name, "quarn-gui");
    bodies.insert(n.body);
  }
  EXPECT_EQ(bodies, (std::multiset<std::string>{eighty, std::string(79, 'a') + "\u00e9\u2026", "away"}));
}

TEST_F(ChatUpkeep, ADeletedPinnedMessageLeavesTheBarAndTheFile) {
  ChatPref& p = edit_chat_pref(chat(), "bob");
  p.pinned_msg_id = "m2";
  p.pinned_msg_body = "pinned";
  // Saved with the pin in place, so that the stored preferences checked at the end can only be
  // empty if the delete wrote them again.
  save_chat_prefs(chat());
  page({{"m3", 3, false, "c", 13}, {"m2", 2, false, "pinned", 12}, {"m1", 1, false, "a", 11}});
  frame();
  // A delete arrives in the same list as messages and is told apart by its kind; it needs no body
  // or time.
  TagEvent gone;
  gone.kind = std::string(TAG_MESSAGE_DELETED);
  gone.id = "m2";
  gone.from = "bob";
  app().tag_view.message_events.push_back(gone);
  frame();
  EXPECT_EQ(ids(), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_TRUE(chat().chat_prefs["bob"].pinned_msg_id.empty());
  EXPECT_TRUE(chat().chat_prefs["bob"].pinned_msg_body.empty());
  const ChatPref stored = tag::load_chat_prefs()["bob"];
  EXPECT_TRUE(stored.pinned_msg_id.empty() && stored.pinned_msg_body.empty());
}

TEST_F(ChatUpkeep, FullPagesMeanOlderMessagesUnlessRightAfterTheClearedPoint) {
  const struct {
    int count;
    int from_seq;
    // Number 100 directly follows a mark of 99, so a full page from 100 has nothing before it.
    // With a mark of 98, number 99 may still be there.
    std::int64_t cleared_seq;
    bool has_older;
  } cases[] = {
      {49, 100, 0, false},
      {50, 100, 0, true},
      {50, 100, 99, false},  // the oldest (100) is the cleared point + 1
      {50, 100, 98, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {} cleared {}", c.count, c.from_seq, c.cleared_seq));
    // Each case starts from an empty chat; otherwise messages and marks of the case before would
    // enter the counts.
    chat() = ChatState{};
    chat().chat_prefs["bob"].cleared_seq = c.cleared_seq;
    page(newest_first(c.from_seq, c.count));
    frame();
    EXPECT_EQ(chat().conversations["bob"].has_older, c.has_older);
    EXPECT_EQ(chat().conversations["bob"].messages.size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(chat().conversations["bob"].messages.front().id, fmt::format("h{}", c.from_seq)) << "oldest first";
  }
}

TEST_F(ChatUpkeep, SendsAreConfirmedByLocalIdInEitherOrderAndFailuresMarked) {
  ChatActions actions;
  const std::string a = queue_outgoing_message("bob", chat(), "first", actions);
  const std::string b = queue_outgoing_message("bob", chat(), "second", actions);
  const std::string c = queue_outgoing_message("bob", chat(), "third", actions);
  // The second message's result comes before the first's. Matching by position instead of local id
  // would swap hub-a and hub-b.
  app().tag_view.send_results.push_back({"bob", b, tag::SentMessage{"hub-b", 502}});
  app().tag_view.send_results.push_back({"bob", a, tag::SentMessage{"hub-a", 501}});
  app().tag_view.send_results.push_back({"bob", c, std::unexpected(tag::TagError::other(ErrorKind::Io, "rate limited"))});
  frame();
  const auto& m = chat().conversations["bob"].messages;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].id, "hub-a");
  EXPECT_EQ(m[0].ts, 501);
  EXPECT_EQ(m[1].id, "hub-b");
  EXPECT_FALSE(m[0].pending || m[1].pending || m[0].failed || m[1].failed);
  // A failed send got no id from the hub, so the line keeps its local one.
  EXPECT_EQ(m[2].id, c);
  EXPECT_TRUE(m[2].failed);
  EXPECT_FALSE(m[2].pending);
  ASSERT_FALSE(app().notices.empty());
  EXPECT_EQ(app().notices.back(), "Message not sent: rate limited");
}

TEST_F(ChatUpkeep, APendingMessageDeletedHereStaysHiddenOnceTheHubConfirmsIt) {
  ChatActions actions;
  const std::string id = queue_outgoing_message("bob", chat(), "oops", actions);
  // Deleted while the send is still under way: the line goes and its local id is remembered, as
  // the hub's id is not known yet.
  chat().conversations["bob"].messages.erase_if([&](const ChatLine& l) { return l.id == id; });
  remember_deleted(chat(), "bob", id);
  app().tag_view.send_results.push_back({"bob", id, tag::SentMessage{"hub-9", 900}});
  frame();
  // The confirmation replaces the local id in the list with the hub's. Pages carry only the hub's
  // id, so with tmp-1 left in the list the message would come back with the next page.
  EXPECT_EQ(chat().chat_prefs["bob"].deleted, std::vector<std::string>{"hub-9"});
  page({{"hub-9", 9, true, "oops", 900}});
  frame();
  EXPECT_TRUE(ids().empty());
}

TEST_F(ChatUpkeep, FailuresBecomeNoticesAndSignOutStartsAfresh) {
  // The delete error names only the message. This map gives the peer, whose history is then loaded
  // again, since the message is still at the hub.
  chat().deleting["m1"] = "bob";
  app().tag_view.delete_errors.push_back({"m1", "not found"});
  app().tag_view.history_results.push_back({0, "ann", std::unexpected(tag::TagError::other(ErrorKind::Io, "network: down"))});
  conversation_entry("ann", chat()).loading = true;
  frame();
  // History failures are reported before failed deletes, and the two checks below rely on that
  // order.
  ASSERT_GE(app().notices.size(), 2u);
  EXPECT_EQ(app().notices[app().notices.size() - 2], "network: down");
  EXPECT_EQ(app().notices.back(), "Message not deleted: not found");
  // A failed load ends in neither state: not loading any more, and not taken for an empty history
  // either.
  EXPECT_FALSE(chat().conversations["ann"].loading || chat().conversations["ann"].loaded);
  EXPECT_TRUE(chat().conversations["bob"].loading) << "the history is asked for again";
  EXPECT_TRUE(chat().deleting.empty());

  // Signed out: a fresh state, the preferences read again.
  edit_chat_pref(chat(), "bob").muted = true;
  // The fresh state reads its preferences from the saved file, so a mute that was only set in
  // memory would be lost.
  save_chat_prefs(chat());
  chat().selected_chat = "bob";
  chat().conversations["bob"].draft = "secret";
  app().sign_in.with([](SignInState& s) { s.account_id.reset(); });
  // Runs the sign-out step by itself, without take_chat_events, so what changes here comes from
  // it.
  f_.run_frame_with([](GuiApp& a, Frame& fr) { rebuild_chat_on_sign_out(a, fr); });
  EXPECT_FALSE(chat().selected_chat);
  // Drafts go with the conversations, so the text typed under one account is not left for the
  // next.
  EXPECT_TRUE(chat().conversations.empty());
  EXPECT_TRUE(chat().chat_prefs["bob"].muted);
}

}  // namespace
}  // namespace quarn::gui
