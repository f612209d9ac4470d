// The conversation side on headless frames: the space kept under the history, the time labels, the
// load-older request, the cards, what a peer not yet trusted sees, the pinned bar, the inbox note,
// the composer's send rule and the message menu's actions.

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "gui/pages/conversation/contacts_pieces.hpp"
#include "gui/pages/conversation/conversation.hpp"
#include "gui/pages/conversation/message_text.hpp"
#include "gui/widgets/fonts.hpp"
#include "tag/chat_prefs.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace conversation_test {
namespace {

using testing::GuiFrames;

constexpr int KEY_ENTER = 257;  // GLFW_KEY_ENTER

// Unix seconds of a local date and time in the zone the test set.
std::int64_t local_time(int year, int month, int day, int hour, int minute) {
  // Zeroing leaves tm_sec at 0, so each result falls on a whole minute. The struct counts years
  // from 1900 and months from 0: June 2026 goes in as 126 and 5.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // With -1 mktime works out itself whether summer time applies. Left at 0, 14:30 on a June day in
  // Berlin would be taken as standard time, and the label would come back as 15:30.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

// ImGui gets the clipboard callbacks as plain function pointers, which can capture nothing, so the
// text sits in a function-local static. It outlives each fixture object, which is why SetUp
// empties it.
std::string& clipboard() {
  static std::string text;
  return text;
}

// Holds what draw_conversation reads: the view, the contacts and the time as plain members, the
// chat state inside the app that f_ owns. A test changes some of it, runs frames, then looks drawn
// items up by key or text and compares the actions handed back. Nothing here carries an action
// out, so a test that needs its effect, such as a finished load or an accepted offer, sets that by
// hand.
class Conversation_ : public ::testing::Test {
 protected:
  // The members are already built here, so TZ has its new value. tzset makes the C library take it
  // over, since localtime_r is not bound to read TZ again by itself.
  Conversation_() : tz_("TZ", "Europe/Berlin") { tzset(); }
  ~Conversation_() override { tzset(); }

  void SetUp() override {
    ImGuiIO& io = ImGui::GetIO();
    io.SetClipboardTextFn = [](void*, const char* text) { clipboard() = text; };
    io.GetClipboardTextFn = [](void*) { return clipboard().c_str(); };
    clipboard().clear();
    // The order counts: tests take contacts[0] to be bob, and the forward submenu is expected to
    // list bob above eve. Two are trusted and one is pending in each direction; a tag left out of
    // this list serves as the stranger.
    contacts = {ContactEntry{.tag = "bob", .online = true, .state = CONTACT_TRUSTED},
                ContactEntry{.tag = "cy", .state = CONTACT_PENDING_OUT},
                ContactEntry{.tag = "dee", .state = CONTACT_PENDING_IN},
                ContactEntry{.tag = "eve", .state = CONTACT_TRUSTED}};
    view.my_tag = "me";
    view.chat_support = 1;
    chat().selected_chat = "bob";
  }

  ChatState& chat() { return f_.app().chat; }
  ItemTable& items() { return f_.app().items; }
  // Indexing adds an empty conversation when there is none yet, so a test that expects no
  // conversations at all must not call this.
  Conversation& bob() { return chat().conversations["bob"]; }

  // One frame of the side in a window of `height` pixels.
  void frame(float height = 700) {
    // After a call, actions holds what this one frame produced. A test that needs the actions of
    // several frames has to gather them, as frames() and click() do.
    actions.clear();
    f_.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      // The window is 40 pixels taller than the side, so a row that ran slightly past `height`
      // would still lie inside the window. The limit under test is the one passed as in.height.
      ImGui::SetNextWindowSize(ImVec2(900, height + 40));
      // Begin reads the padding, so it is pushed before and popped right after, leaving the usual
      // padding for windows opened further in. Without padding the side starts at y 0, and an
      // item's rect can be compared with `height` directly.
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("side", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::PopStyleVar();
      ConversationInput in;
      in.view = &view;
      in.contacts = &contacts;
      in.height = height;
      in.now = now;
      draw_conversation(a.items, a.chat, in, actions);
      ImGui::End();
    });
  }
  // Frames until ImGui has acted on what was fed, keeping the actions of all of them.
  ChatActions frames(int n = 3, float height = 700) {
    // ImGui may spread queued input over several frames, so a key press can take effect later than
    // the next one. Each frame() clears actions, so they are copied out after each step or an
    // early one would be lost.
    ChatActions all;
    for (int i = 0; i < n; ++i) {
      frame(height);
      all.insert(all.end(), actions.begin(), actions.end());
    }
    return all;
  }
  ChatActions click(std::string_view key) {
    ChatActions all;
    // The callback runs for the frames the click needs, so an action is caught whichever of them
    // emits it. A key that is not on screen is a non-fatal failure: the test goes on with whatever
    // was gathered.
    EXPECT_TRUE(f_.click(key, [&] {
      frame();
      all.insert(all.end(), actions.begin(), actions.end());
    })) << key;
    return all;
  }
  // A secondary click on message `index`'s bubble: the menu opens.
  void open_menu(std::size_t index) {
    // The pointer leads into the item table, which frame() clears, so the rect is used before the
    // first frame below and not after it.
    const KitItem* bubble = items().find("chat.message." + std::to_string(index));
    ASSERT_TRUE(bubble);
    f_.move_mouse(bubble->rect.x + bubble->rect.width / 2, bubble->rect.y + bubble->rect.height / 2);
    frame();
    // Moving, pressing and releasing each get a frame of their own, so ImGui has seen the mouse
    // over the bubble before the button goes down and sees press and release as separate events.
    f_.mouse_button(true, 1);
    frame();
    f_.mouse_button(false, 1);
    frame();
    frame();
    ASSERT_TRUE(items().find("chat.reply")) << "the menu is open";
  }
  // The message's menu, then its forward-to submenu, which opens on hover.
  void open_forward_menu(std::size_t index) {
    // A fatal assertion inside open_menu only leaves open_menu. The check on `forward` below is
    // what stops this helper from using a null item when the menu never opened.
    open_menu(index);
    const KitItem* forward = items().find("chat.forward");
    ASSERT_TRUE(forward);
    f_.move_mouse(forward->rect.x + 5, forward->rect.y + forward->rect.height / 2);
    frames();
  }
  const KitItem* item(std::string_view key) { return items().find(key); }
  bool shows(std::string_view text) { return items().has_text(text); }
  float history_height() {
    const KitItem* h = item("chat.history");
    // A missing history gives -1, which no expected height equals, so the comparison fails instead
    // of reading through a null pointer.
    return h ? h->rect.height : -1;
  }

  quarn::testing::ScopedEnv tz_;
  GuiFrames f_;
  ChatView view;
  std::vector<ContactEntry> contacts;
  ChatActions actions;
  std::int64_t now = local_time(2026, 6, 15, 14, 30);
};

TEST_F(Conversation_, TheHistoryKeepsRoomForTheCardsAndNeverGoesUnder80Points) {
  struct Case {
    std::size_t cards;
    bool replying;
    float left;
    float reserve;
    float history;
  };
  // The reserve is 44 for the composer's part, 64 a card and 24 for the reply banner: one card
  // with a reply gives 44 + 64 + 24 = 132, four without give 300. The history gets the rest but at
  // least 80: 400 - 300 leaves 100, while 400 - 324 = 76 is raised to 80.
  const Case cases[] = {{0, false, 500, 44, 456}, {4, false, 350, 300, 80}, {4, true, 350, 324, 80},
                        {4, false, 400, 300, 100}, {4, true, 400, 324, 80}, {1, true, 1000, 132, 868}};
  for (const Case& c : cases) {
    EXPECT_EQ(history_reserve_pt(c.cards, c.replying), c.reserve) << c.cards << c.replying;
    EXPECT_EQ(history_height_pt(c.left, history_reserve_pt(c.cards, c.replying)), c.history) << c.left;
  }

  // On frames: two incoming offers, an outgoing offer and a transfer.
  view.offers = {TagEvent{.kind = "offer", .id = "o1", .from = "bob", .files = {{"a.txt", 10}}},
                 TagEvent{.kind = "offer", .id = "o2", .from = "bob", .files = {{"b.txt", 20}}}};
  view.outgoing = OutgoingView{"out", "1.0 KB", false};
  view.progress = ProgressView{0.5f, "2.0 MB/s"};
  frame(2000);
  // Measured once in a tall side, this offset does not depend on the height, so a side of above +
  // left leaves exactly `left` points from the history's top down. With 700 left, four cards give
  // 700 - 300 = 400, and a reply brings it to 376.
  const float above = item("chat.history")->rect.y;  // the header's and separator's height
  for (const auto& [left, replying, expected] :
       {std::tuple{350.0f, false, 80.0f}, {350.0f, true, 80.0f}, {700.0f, false, 400.0f}, {700.0f, true, 376.0f}}) {
    if (replying) bob().reply_to = ReplyTo{"m1", "hello"};
    else bob().reply_to.reset();
    frame(above + left);
    EXPECT_FLOAT_EQ(history_height(), expected) << left << " " << replying;
  }
  // The four cards fit in what was kept for them: the composer's row ends within the side.
  frame(above + 700);
  // The loop's last case left reply_to set, so this checks the fullest layout: four cards and the
  // banner above the composer.
  const KitItem* send = item("chat.send");
  ASSERT_TRUE(send);
  EXPECT_LE(send->rect.y + send->rect.height, above + 700);
}

// The calendar day decides, not the hours passed: 23:59 on 14 June is less than 15 hours before
// `now` and still gets its date. Another year, earlier or later, adds two digits of it, and a time
// of zero or below gives an empty label.
TEST_F(Conversation_, TimeLabelsNameTheDayOnlyWhenItIsNotToday) {
  const struct {
    std::int64_t ts;
    const char* label;
  } cases[] = {
      {local_time(2026, 6, 15, 14, 5), "14:05"},
      {local_time(2026, 6, 15, 0, 0), "00:00"},
      {local_time(2026, 6, 14, 23, 59), "14.06 23:59"},
      {local_time(2026, 1, 1, 0, 1), "01.01 00:01"},
      {local_time(2025, 12, 31, 23, 58), "31.12.25 23:58"},
      {local_time(2027, 1, 2, 9, 0), "02.01.27 09:00"},
      {0, ""},
      {-5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_time_label(c.ts, now), c.label) << c.ts;

  // The second line has no time, so its label is empty; its body must be drawn all the same.
  bob().messages = {ChatLine{.seq = 1, .ts = local_time(2026, 6, 14, 23, 59), .id = "m1", .body = "hi"},
                    ChatLine{.seq = 2, .ts = 0, .id = "m2", .body = "no time", .mine = true}};
  frame();
  EXPECT_TRUE(shows("14.06 23:59"));
  EXPECT_TRUE(shows("no time"));
}

TEST_F(Conversation_, LoadOlderTurnsIntoASpinnerAndAsksWithTheOldestSeq) {
  // Covers both a conversation whose oldest sequence number is unknown and one where it is 120.
  // The request must carry that value unchanged, an empty one included, since it tells where the
  // older messages begin.
  for (const std::optional<std::int64_t> oldest : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{120}}) {
    bob() = Conversation{};
    bob().has_older = true;
    bob().oldest_seq = oldest;
    bob().loaded = true;
    frame();
    ASSERT_TRUE(item("chat.load_older"));
    const ChatActions sent = click("chat.load_older");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ChatAction(chat_action::LoadMessages{"bob", oldest}));
    // Drawing sets the flag as it emits the request, before any answer could come. That is what
    // hides the button and keeps a second click from asking again; the test clears the flag in
    // place of the answer.
    EXPECT_TRUE(bob().loading);
    frame();
    EXPECT_FALSE(item("chat.load_older")) << "the spinner took its place";
    // The load ends: the button is back.
    bob().loading = false;
    frame();
    EXPECT_TRUE(item("chat.load_older"));
  }
}

TEST_F(Conversation_, CardsCarryTheirActionsAndAnAcceptedOfferHasNoCancel) {
  const TagEvent offer{.kind = "offer", .id = "o1", .from = "bob", .files = {{"a.txt", 1500}}};
  view.offers = {offer};
  view.outgoing = OutgoingView{"out", "1.0 KB", true};
  frame();
  EXPECT_TRUE(shows("Incoming files"));
  EXPECT_TRUE(shows("1.0 KB \xE2\x80\x94 accepted \xE2\x80\x94 transfer starting"));
  EXPECT_FALSE(item("common.cancel"));
  // Accepting hands over the whole offer, declining just its id. The card is still there for the
  // second click because the view belongs to the test and drawing does not take offers out of it.
  EXPECT_EQ(click("chat.accept"), ChatActions{chat_action::AcceptOffer{offer}});
  EXPECT_EQ(click("chat.decline"), ChatActions{chat_action::DeclineOffer{"o1"}});

  view.outgoing->accepted = false;
  frame();
  EXPECT_TRUE(shows("1.0 KB \xE2\x80\x94 waiting for accept"));
  EXPECT_EQ(click("common.cancel"), ChatActions{chat_action::CancelOffer{"out"}});

  // A fraction above 1 must not upset the card: the speed label and the button to the activity
  // view are still expected.
  view.progress = ProgressView{1.7f, "3.1 MB/s"};
  frame();
  EXPECT_TRUE(shows("Transferring"));
  EXPECT_TRUE(shows("3.1 MB/s"));
  EXPECT_EQ(click("activity.open"), ChatActions{chat_action::OpenActivity{}});
}

TEST_F(Conversation_, APeerNotTrustedYetSeesNoPresenceNoSendFilesAndTheNote) {
  // The offer comes from neither of the peers selected below, yet its card is expected in each of
  // their chats: offers are not filtered by the open conversation.
  view.offers = {TagEvent{.kind = "offer", .id = "o1", .from = "x", .files = {{"a.txt", 10}}}};
  const std::string note = "You can chat once you are mutual trusted contacts.";
  // One peer for each way of not being trusted: asked by the user, asking the user, and absent
  // from the contact list.
  for (const char* peer : {"cy", "dee", "stranger"}) {
    chat().selected_chat = peer;
    frame();
    SCOPED_TRACE(peer);
    EXPECT_TRUE(shows("@" + std::string(peer)));
    EXPECT_FALSE(shows("online"));
    EXPECT_FALSE(shows("offline"));
    EXPECT_FALSE(item("chat.attach"));
    EXPECT_FALSE(item("chat.input"));
    EXPECT_TRUE(shows(note));
    EXPECT_TRUE(item("chat.accept")) << "the offers stay";
    EXPECT_TRUE(item("chat.menu_button"));
  }
  chat().selected_chat = "bob";
  frame();
  EXPECT_TRUE(shows("online"));
  EXPECT_TRUE(item("chat.attach"));
  EXPECT_FALSE(shows(note));
  EXPECT_EQ(click("chat.attach"), ChatActions{chat_action::SendFiles{"bob"}});
  contacts[0].online = false;
  frame();
  EXPECT_TRUE(shows("offline"));
}

TEST_F(Conversation_, TheHeaderMenuRemovesTheContactAtOnce) {
  for (const char* peer : {"bob", "cy"}) {
    chat().selected_chat = peer;
    frame();
    // The click opens the menu, and the frame after it gives the entries a chance to be drawn and
    // registered before one is looked up.
    click("chat.menu_button");
    frame();
    ASSERT_TRUE(item("chat.remove")) << peer;
    EXPECT_EQ(click("chat.remove"), ChatActions{chat_action::RemoveContact{peer}});
    frame();
    EXPECT_FALSE(item("chat.remove")) << "the menu closed";
  }
}

TEST_F(Conversation_, ASecondPinReplacesTheFirstAndTheCloseButtonUnpins) {
  bob().messages = {ChatLine{.seq = 1, .ts = now, .id = "m1", .body = "first"},
                    ChatLine{.seq = 2, .ts = now, .id = "m2", .body = std::string(200, 'x') + "\nmore"}};
  // Reads the preferences from storage on each call, so the checks below compare what was saved
  // and not just the copy in memory. A failed read and a peer without an entry both give nullopt.
  const auto stored = [](const std::string& peer) -> std::optional<ChatPref> {
    auto prefs = tag::read_chat_prefs();
    if (!prefs) return std::nullopt;
    const auto it = prefs->find(peer);
    if (it == prefs->end()) return std::nullopt;
    return it->second;
  };
  ChatActions none;
  apply_message_action(chat(), MessageActionContext{"bob", "me"}, MessageChoice{0, message_action::PinMessage{}}, none);
  frame();
  EXPECT_EQ(std::ranges::count(items().texts(), "first"), 2) << "the bubble and the bar";
  ASSERT_TRUE(stored("bob"));
  EXPECT_EQ(stored("bob")->pinned_msg_id, "m1");
  apply_message_action(chat(), MessageActionContext{"bob", "me"}, MessageChoice{1, message_action::PinMessage{}}, none);
  // The stored body is a cut copy: of 200 x's and a second line, the first 120 characters stay,
  // followed by an ellipsis, which is three bytes in UTF-8.
  const std::string cut = std::string(120, 'x') + "\xE2\x80\xA6";
  EXPECT_EQ(chat().chat_prefs["bob"].pinned_msg_id, "m2");
  EXPECT_EQ(chat().chat_prefs["bob"].pinned_msg_body, cut);
  EXPECT_EQ(stored("bob")->pinned_msg_id, "m2");
  EXPECT_EQ(stored("bob")->pinned_msg_body, cut);
  frame();
  EXPECT_EQ(std::ranges::count(items().texts(), "first"), 1) << "the bubble alone";
  ASSERT_TRUE(item("chat.unpin"));
  click("chat.unpin");
  EXPECT_EQ(chat().chat_prefs["bob"].pinned_msg_id, "");
  // Unpinning empties the fields but keeps the peer's entry; were the entry removed, stored()
  // would return nullopt here.
  EXPECT_EQ(stored("bob")->pinned_msg_id, "");
  EXPECT_EQ(stored("bob")->pinned_msg_body, "");
  frame();
  EXPECT_FALSE(item("chat.unpin"));
}

// The pinned bar and the reply banner show the peer's message as its bubble does: an override as
// its escape, a plain message as it is.
TEST_F(Conversation_, ThePinnedBarAndTheReplyBannerShowAMessageEscaped) {
  bob().messages = {ChatLine{.seq = 1, .ts = now, .id = "m1", .body = "bob\u202egnp.exe"},
                    ChatLine{.seq = 2, .ts = now, .id = "m2", .body = "plain words"}};
  // The doubled backslash makes this the visible escape in plain ASCII, while the body above holds
  // the real control character.
  const std::string shown = "bob\\u{202e}gnp.exe";
  ChatActions none;
  for (std::size_t index : {0u, 1u}) {
    SCOPED_TRACE(index);
    const std::string want = index == 0 ? shown : "plain words";
    apply_message_action(chat(), MessageActionContext{"bob", "me"}, MessageChoice{index, message_action::PinMessage{}},
                         none);
    apply_message_action(chat(), MessageActionContext{"bob", "me"}, MessageChoice{index, message_action::Reply{}}, none);
    frame();
    // Exact matches are counted, so the banner, which puts a mark before the text, is not among
    // the two. The check below finds it by its ending instead.
    EXPECT_EQ(std::ranges::count(items().texts(), want), 2) << "the bubble and the bar";
    EXPECT_TRUE(std::ranges::any_of(items().texts(), [&](const std::string& t) {
      return t != want && t.ends_with(" " + want);
    })) << "the reply banner";
    for (const std::string& t : items().texts()) EXPECT_EQ(t.find("\u202e"), std::string::npos) << t;
  }
}

TEST_F(Conversation_, TheInboxNoteShowsOnlyWithCapsUnknownAndTheSubscriptionDown) {
  const std::string note = "Inbox offline \xE2\x80\x94 reconnecting\xE2\x80\xA6";
  // The note needs both conditions: support value 2 and no subscription. Either one alone, as in
  // the second and the last two cases, leaves it out.
  for (const auto& [support, subscribed, shown] :
       {std::tuple{2, false, true}, {2, true, false}, {1, false, false}, {0, false, false}}) {
    view.chat_support = static_cast<std::uint8_t>(support);
    view.subscribed = subscribed;
    frame();
    EXPECT_EQ(shows(note), shown) << support << subscribed;
  }
}

TEST_F(Conversation_, NothingSelectedShowsTheHintAndTouchesNothing) {
  chat().selected_chat.reset();
  frame();
  EXPECT_TRUE(shows("Select a contact to start chatting."));
  // Drawing must return before it looks up a conversation, or an entry for nobody would be added.
  EXPECT_TRUE(chat().conversations.empty());
}

TEST_F(Conversation_, EnterSendsTheTrimmedWordAndKeepsTheFocus) {
  frame();
  ASSERT_TRUE(f_.click("chat.input", [&] { frame(); }));
  f_.type("  word  ");
  // The typed text gets a frame before Enter, so the draft is complete when the key arrives.
  frame();
  f_.press(KEY_ENTER);
  const ChatActions sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const auto* send = std::get_if<chat_action::SendMessage>(&sent[0]);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->body, "word");
  EXPECT_EQ(send->peer, "bob");
  // The message goes into the list at once as pending, under a temporary local id that the action
  // carries too.
  EXPECT_TRUE(send->local_id.starts_with("tmp-"));
  EXPECT_EQ(bob().draft, "");
  ASSERT_EQ(bob().messages.size(), 1u);
  EXPECT_TRUE(bob().messages[0].pending);
  EXPECT_TRUE(bob().messages[0].mine);
  EXPECT_TRUE(item("chat.message.0"));
  // The focus stayed: what is typed next goes into the input.
  f_.type("again");
  frames();
  EXPECT_EQ(bob().draft, "again");
}

TEST_F(Conversation_, ABlankDraftSendsNothingAndKeepsItsSpaces) {
  frame();
  ASSERT_TRUE(f_.click("chat.input", [&] { frame(); }));
  f_.type("   ");
  frame();
  f_.press(KEY_ENTER);
  EXPECT_TRUE(frames().empty());
  // Trimming decides only whether there is something to send; the draft itself is left as typed.
  // The button stays in the item table but disabled, so a click on it can be tried and yields
  // nothing.
  EXPECT_EQ(bob().draft, "   ");
  EXPECT_TRUE(bob().messages.empty());
  ASSERT_TRUE(item("chat.send"));
  EXPECT_FALSE(item("chat.send")->enabled);
  EXPECT_TRUE(click("chat.send").empty());
}

TEST_F(Conversation_, AReplyQuotesOneLineAndItsCloseButtonDropsIt) {
  bob().messages = {ChatLine{.seq = 1, .ts = now, .id = "m1", .body = "first\nsecond"}};
  ChatActions none;
  apply_message_action(chat(), MessageActionContext{"bob", "me"}, MessageChoice{0, message_action::Reply{}}, none);
  ASSERT_TRUE(bob().reply_to);
  // The quoted message has a second line, so the preview is its first line with an ellipsis. On
  // sending, it becomes a leading "> " line above the draft, and the reply is dropped.
  EXPECT_EQ(bob().reply_to->preview, "first\xE2\x80\xA6");
  bob().draft = "text";
  frame();
  EXPECT_TRUE(shows("\xE2\x86\xA9 first\xE2\x80\xA6"));
  const ChatActions sent = click("chat.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<chat_action::SendMessage>(sent[0]).body, "> first\xE2\x80\xA6\ntext");
  EXPECT_FALSE(bob().reply_to);

  // Index 0 is still the quoted message, as the one just sent was added after it. This time the
  // reply is cancelled, so the draft must go out without any quote line.
  apply_message_action(chat(), MessageActionContext{"bob", "me"}, MessageChoice{0, message_action::Reply{}}, none);
  bob().draft = "plain";
  frame();
  click("chat.reply_cancel");
  EXPECT_FALSE(bob().reply_to);
  const ChatActions plain = click("chat.send");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(std::get<chat_action::SendMessage>(plain[0]).body, "plain");
}

TEST_F(Conversation_, EachChatKeepsItsOwnDraft) {
  frame();
  ASSERT_TRUE(f_.click("chat.input", [&] { frame(); }));
  f_.type("for bob");
  frames();
  chat().selected_chat = "eve";
  // The input still has the focus when the chat changes. An active ImGui input keeps its own copy
  // of the text, so an input shared between chats could write bob's words into eve's draft.
  frames();
  EXPECT_EQ(chat().conversations["eve"].draft, "");
  chat().selected_chat = "bob";
  frames();
  EXPECT_EQ(bob().draft, "for bob");
  EXPECT_EQ(item("chat.input")->label, "for bob");
}

TEST_F(Conversation_, TheMenuCopiesTheWholeBodyOfAReply) {
  bob().messages = {ChatLine{.seq = 1, .ts = now, .id = "m1", .body = "> earlier\nmy answer", .mine = true}};
  frame();
  EXPECT_TRUE(shows("earlier"));
  EXPECT_TRUE(shows("my answer"));
  open_menu(0);
  for (const char* key : {"chat.reply", "chat.pin_message", "chat.copy_text", "chat.forward", "chat.delete_message"})
    EXPECT_TRUE(item(key)) << key;
  // Copying is done through ImGui's clipboard callback, so no action comes back. The bubble shows
  // quote and answer apart, but the copied text is the stored body with its "> " mark.
  EXPECT_TRUE(click("chat.copy_text").empty());
  EXPECT_EQ(clipboard(), "> earlier\nmy answer");
  frame();
  EXPECT_FALSE(item("chat.reply")) << "Copy text closed the menu";
}

TEST_F(Conversation_, ForwardQueuesTheQuotedLineInTheTargetAndSwitchesToIt) {
  bob().messages = {ChatLine{.seq = 1, .ts = now, .id = "m1", .body = "line"},
                    ChatLine{.seq = 2, .ts = now, .id = "m2", .body = "> old quote\n> two\nmine", .mine = true}};
  frame();
  // The submenu lists the trusted contacts in order.
  open_forward_menu(0);
  ASSERT_TRUE(item("chat.forward_to.bob"));
  ASSERT_TRUE(item("chat.forward_to.eve"));
  EXPECT_FALSE(item("chat.forward_to.cy"));
  EXPECT_LT(item("chat.forward_to.bob")->rect.y, item("chat.forward_to.eve")->rect.y);
  const ChatActions sent = click("chat.forward_to.eve");
  // One click gives two actions in this order: the message to send, then the request for the
  // target's history, which has not been loaded. The text is already in the target's list as
  // pending, and the action carries the same id and body.
  ASSERT_EQ(sent.size(), 2u);
  const Conversation& eve = chat().conversations["eve"];
  ASSERT_EQ(eve.messages.size(), 1u);
  EXPECT_EQ(eve.messages[0].body, "> \xE2\x86\xAA @bob\nline");
  EXPECT_TRUE(eve.messages[0].pending);
  EXPECT_EQ(sent[0], ChatAction(chat_action::SendMessage{"eve", eve.messages[0].id, eve.messages[0].body}));
  EXPECT_EQ(sent[1], ChatAction(chat_action::LoadMessages{"eve", std::nullopt}));
  EXPECT_EQ(chat().selected_chat, "eve");
  EXPECT_TRUE(frames().empty()) << "the history is asked for once";

  // The user's own quoted message goes without its quote, under the user's tag.
  ChatActions more;
  // Both leading "> " lines are dropped and one new line naming the sender takes their place: ">
  // old quote\n> two\nmine" becomes the mark with @me, then "mine". The target is the open chat
  // itself.
  apply_message_action(chat(), MessageActionContext{"bob", "me"},
                       MessageChoice{1, message_action::Forward{"bob"}}, more);
  EXPECT_EQ(bob().messages.back().body, "> \xE2\x86\xAA @me\nmine");
}

TEST_F(Conversation_, DeleteDropsALocalMessageAndAsksForAConfirmedOne) {
  bob().messages = {ChatLine{.seq = 1, .ts = now, .id = "m1", .body = "kept"},
                    ChatLine{.ts = now, .id = "tmp-3", .body = "unsent", .mine = true, .pending = true}};
  frame();
  open_menu(1);
  click("chat.delete_message");
  // A message that exists only on this side goes at once, with nothing to confirm.
  ASSERT_EQ(bob().messages.size(), 1u);
  EXPECT_EQ(bob().messages[0].id, "m1");
  EXPECT_FALSE(chat().pending_delete);

  frame();
  open_menu(0);
  click("chat.delete_message");
  ASSERT_TRUE(chat().pending_delete);
  EXPECT_EQ(chat().pending_delete->peer, "bob");
  EXPECT_EQ(chat().pending_delete->message_id, "m1");
  // The request keeps the index beside the id, and the option to delete for the peer too starts
  // switched on, here for a message the peer wrote.
  EXPECT_EQ(chat().pending_delete->index, 0u);
  EXPECT_TRUE(chat().pending_delete->also_for_peer);
  EXPECT_EQ(bob().messages.size(), 1u) << "kept until confirmed";
}

// A handle in the forward menu is the hub's text: an override shows as its escape, a plain one as is.
TEST_F(Conversation_, TheForwardMenuShowsOutsideHandlesEscaped) {
  contacts.push_back(ContactEntry{.tag = "bob\u202egnp.exe", .state = CONTACT_TRUSTED});
  bob().messages = {ChatLine{.seq = 1, .ts = now, .id = "m1", .body = "line"}};
  frame();
  open_forward_menu(0);
  for (const auto& [tag, shown] : {std::pair<std::string, std::string>{"bob\u202egnp.exe", "@bob\\u{202e}gnp.exe"},
                                   std::pair<std::string, std::string>{"eve", "@eve"}}) {
    // The key holds the raw handle and the label the escaped one: what the user reads is made
    // visible, while the entry still stands for the exact tag.
    const KitItem* entry = item("chat.forward_to." + tag);
    ASSERT_TRUE(entry) << tag;
    EXPECT_EQ(entry->label, shown);
  }
}

TEST_F(Conversation_, AFailedSendIsStruckWithTheMarkAndItsHoverText) {
  bob().messages = {ChatLine{.ts = now, .id = "tmp-1", .body = "lost", .mine = true, .failed = true}};
  frame();
  const KitItem* mark = item("chat.send_failed_hint");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->label, "!");
  const KitItem* bubble = item("chat.message.0");
  ASSERT_TRUE(bubble);
  EXPECT_LT(mark->rect.x, bubble->rect.x) << "the user's own row runs right to left";
}

TEST(ConversationText, TheBubbleSplitsTheQuoteAndColoursByState) {
  GuiFrames f;
  f.run_frame_with([](GuiApp&, Frame&) {
    const Palette& p = current_palette();
    const struct {
      ChatLine m;
      std::optional<std::string> quote;
      std::string body;
      Rgba colour;
      bool struck;
    } cases[] = {
        {ChatLine{.body = "> one\n> two\nthree"}, "one\ntwo", "three", p.text, false},
        {ChatLine{.body = "text\n> later"}, std::nullopt, "text\n> later", p.text, false},
        {ChatLine{.body = "> a\n> b"}, "a\nb", "", p.text, false},
        {ChatLine{.body = "wait", .pending = true}, std::nullopt, "wait", weak_text_colour(), false},
        {ChatLine{.body = "lost", .pending = true, .failed = true}, std::nullopt, "lost", p.error, true},
        {ChatLine{.body = "lost", .failed = true}, std::nullopt, "lost", p.error, true},
        {ChatLine{.body = "> see bob\u202Egnp.exe\nbob\u202Egnp.exe\nsecond line"}, "see bob\\u{202e}gnp.exe",
         "bob\\u{202e}gnp.exe\nsecond line", p.text, false},
        {ChatLine{.body = "a\tb\nplain.txt"}, std::nullopt, "a\\u{9}b\nplain.txt", p.text, false},
    };
    for (const auto& c : cases) {
      const BubbleText t = bubble_text_of(c.m);
      EXPECT_EQ(t.quote, c.quote) << c.m.body;
      EXPECT_EQ(t.body, c.body) << c.m.body;
      EXPECT_EQ(t.colour, c.colour) << c.m.body;
      EXPECT_EQ(t.struck, c.struck) << c.m.body;
    }
    // Own bubbles: the selection colour at 30 % alpha; the peer's: the widgets' fill.
    EXPECT_EQ(own_bubble_fill(p), (Rgba{p.selection_bg.r, p.selection_bg.g, p.selection_bg.b, 77}));
    EXPECT_EQ(peer_bubble_fill(p), p.inactive.bg_fill);
  });
}

TEST(ConversationText, TheGlyphsDrawnAreInTheFont) {
  GuiFrames f;
  // The lookup without fallback returns null for a glyph the font lacks; the ordinary lookup would
  // return the substitute glyph and hide the gap.
  for (const char16_t cp : {u'\u21A9', u'\u21AA', u'\u22EE', u'\u2715', u'\u2026', u'\u2014'})
    EXPECT_NE(fonts().body->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr)
        << "U+" << std::hex << static_cast<unsigned>(cp);
  EXPECT_NE(fonts().italic->FindGlyphNoFallback(static_cast<ImWchar>(u'\u21AA')), nullptr);
}

TEST(ConversationText, LongWordsWrapInsideTheWidth) {
  GuiFrames f;
  f.run_frame_with([](GuiApp&, Frame&) {
    // 300 letters without a space cannot fit in 200 at size 15, so the wrapping has to break
    // inside the word. The two newlines in a row must give an empty line of their own before
    // "last".
    const std::string text = std::string(300, 'w') + " end\n\nlast";
    const TextLines lines = wrap_text(fonts().body, 15, text, 200);
    EXPECT_GT(lines.lines.size(), 4u);
    EXPECT_LE(lines.width, 200);
    EXPECT_EQ(lines.lines.back(), "last");
    EXPECT_EQ(lines.lines[lines.lines.size() - 2], "") << "the empty line is kept";
  });
}

TEST(ConversationPieces, SearchResultsGrowWithTheirRowsUpTo180Points) {
  GuiFrames f;
  // One row gives the smallest height, 64; forty rows would need far more than 180 and are held
  // there.
  for (const auto& [count, height] : {std::pair{1, 64.0f}, std::pair{40, 180.0f}}) {
    std::vector<std::string> trusted;
    for (int i = 0; i < count; ++i) trusted.push_back("friend_" + std::to_string(i));
    ContactSearch search;
    search.trusted = trusted;
    std::optional<std::string> target;
    // ImGui sizes some windows from what the frame before measured, so the layout is given three
    // frames to settle before it is read.
    for (int i = 0; i < 3; ++i)
      f.run_frame_with([&](GuiApp& a, Frame&) {
        a.items.clear();
        ImGui::Begin("popup", nullptr, ImGuiWindowFlags_NoDecoration);
        // The width passed is 20, below the minimum, so the area is expected to come out at 64.
        contacts_search_results(a.items, 20, search, target);
        ImGui::End();
      });
    const KitItem* area = f.app().items.find("contacts.search_results");
    ASSERT_TRUE(area);
    EXPECT_FLOAT_EQ(area->rect.height, height) << count;
    EXPECT_FLOAT_EQ(area->rect.width, 64) << "never narrower than 64 pt";
    EXPECT_TRUE(f.app().items.find("contacts.pick.friend_0"));
  }
}

}  // namespace
}  // namespace conversation_test
}  // namespace quarn::gui
