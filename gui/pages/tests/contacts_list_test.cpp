// The contacts page's list side on headless frames: the order of the chats, what one row shows and
// what a click on it does, the request line, the add-contact form, the archived group and the
// contact search list's sections.

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/pages/contacts/contact_search.hpp"
#include "gui/pages/contacts/contacts_side.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Builds contact lists by hand, draws the list side in a headless window and checks the result in
// three places: the item table (ids, labels, rectangles, texts), the vertex colours of the
// finished frame and the ChatActions appended. The table is emptied by each draw, so a lookup
// speaks for the last frame, while the chat state and the actions last for the whole test and add
// up over its frames. A click is four draws of the same body, which must therefore draw the same
// thing each time. Sorting, tag checking and the recent list are also called directly, without a
// frame.
ContactEntry contact(std::string tag, std::uint8_t state = CONTACT_TRUSTED, bool online = false) {
  return ContactEntry{.tag = std::move(tag), .online = online, .state = state};
}

// Joins the tags with a comma after each one, so that an order compares as one string: two
// contacts give "a,b," and an empty list gives "".
std::string tags_of(const std::vector<const ContactEntry*>& list) {
  std::string out;
  for (const ContactEntry* c : list) out += c->tag + ",";
  return out;
}

// Nothing here carries out the collected actions, so state that waits for an answer, such as a
// conversation's loading flag, stays as it is until the test changes it.
class ContactsList : public ::testing::Test {
 protected:
  // One frame drawing `body` inside a plain window a little wider than the side.
  void draw(const std::function<void(ItemTable&)>& body) {
    // The table is emptied before the body runs; otherwise a row that is no longer drawn could
    // still be found from an earlier frame.
    f_.run_frame_with([&](GuiApp& app, Frame&) {
      app.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(280, 600));
      ImGui::Begin("contacts", nullptr, ImGuiWindowFlags_NoDecoration);
      body(app.items);
      ImGui::End();
    });
  }
  void rows(const std::vector<ContactEntry>& contacts) {
    draw([&](ItemTable& items) { draw_chat_rows(items, chat_, contacts, actions_); });
  }
  // A press and release on the item, each in a frame drawn by `body`.
  void click(std::string_view id, const std::function<void(ItemTable&)>& body, int button = 0) {
    // This first frame gives the item a place, so a test can click something it has not drawn yet.
    draw(body);
    const KitItem* item = items().find(id);
    // A failed assertion leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(item) << id;
    // The item points into the table that the next draw clears, so its rectangle is read before
    // that. The move gets a frame of its own, so the item is already hovered when the button goes
    // down.
    f_.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    draw(body);
    f_.mouse_button(true, button);
    draw(body);
    f_.mouse_button(false, button);
    draw(body);
  }
  const ItemTable& items() { return f_.app().items; }
  // Looks for one vertex of exactly this packed colour, alpha included, in the last rendered
  // frame. It does not tell which widget drew it, so a wanted colour must be one that nothing else
  // in the frame uses. Without draw data the answer is false.
  static bool drew_colour(ImU32 want) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data && i < data->CmdListsCount; ++i)
      for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
        if (v.col == want) return true;
    return false;
  }

  GuiFrames f_;
  ChatState chat_;
  ChatActions actions_;
};

// Each key counts only where the ones before it are equal. In the first case "sent" is pinned and
// has activity 900, yet it stays below "trust" with activity 1, because the contact's state is
// compared first.
TEST_F(ContactsList, ActiveChatsOrderByStateThenPinThenActivityThenTag) {
  struct Case {
    const char* what;
    std::vector<ContactEntry> contacts;
    std::map<std::string, std::int64_t> last_ts;
    std::vector<std::string> pinned;
    std::string order;
  };
  // In the third case 9 comes first, the two chats at 5 tie and go by tag (amy, zed), and 1 is
  // last. INT64_MIN is there for the edge: negating it to sort newest first would overflow.
  const std::vector<Case> cases = {
      {"request, trusted, sent whatever activity and pins",
       {contact("sent", CONTACT_PENDING_OUT), contact("trust"), contact("asks", CONTACT_PENDING_IN)},
       {{"sent", 900}, {"trust", 1}},
       {"sent"},
       "asks,trust,sent,"},
      {"a pinned chat without messages above recent activity",
       {contact("busy"), contact("quiet")},
       {{"busy", 500}},
       {"quiet"},
       "quiet,busy,"},
      {"newest first, equal activity by tag",
       {contact("zed"), contact("old"), contact("amy"), contact("new")},
       {{"zed", 5}, {"amy", 5}, {"old", 1}, {"new", 9}},
       {},
       "new,amy,zed,old,"},
      {"no conversation sorts as 0, after positive times",
       {contact("none"), contact("some")},
       {{"some", 1}},
       {},
       "some,none,"},
      {"negative times after none",
       {contact("neg"), contact("none")},
       {{"neg", INT64_MIN}},
       {},
       "none,neg,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, so that pins and times of one case do not reach the next.
    ChatState chat;
    // Only tags named in last_ts get a conversation. "none" and "quiet" have no entry at all,
    // which is a different input from an entry with time 0.
    for (const auto& [tag, ts] : c.last_ts) chat.conversations[tag].last_ts = ts;
    for (const std::string& tag : c.pinned) chat.chat_prefs[tag].pinned = true;
    EXPECT_EQ(tags_of(partition_chats(chat, c.contacts).active), c.order);
  }
}

// Archived chats list by handle alone, apart from the others; equal handles keep list order.
TEST_F(ContactsList, ArchivedChatsListByTagOnlyAndStably) {
  // The two entries for "al" differ only in state, which makes a swap of equal handles visible.
  std::vector<ContactEntry> contacts = {contact("mia"), contact("bo", CONTACT_PENDING_IN), contact("al"),
                                        contact("al", CONTACT_PENDING_OUT), contact("cy")};
  // Preferences are kept by tag, so the one flag for "al" archives both of its entries.
  for (const char* t : {"mia", "bo", "al"}) chat_.chat_prefs[t].archived = true;
  // "mia" is pinned and has the latest activity but is still expected last, so neither counts
  // among archived chats.
  chat_.chat_prefs["mia"].pinned = true;
  chat_.conversations["mia"].last_ts = 99;
  const ChatPartition p = partition_chats(chat_, contacts);
  EXPECT_EQ(tags_of(p.archived), "al,al,bo,mia,");
  // The trusted "al" precedes the sent request in the input and must still do so after sorting; an
  // unstable sort could exchange them.
  EXPECT_EQ(p.archived[0]->state, CONTACT_TRUSTED);
  EXPECT_EQ(tags_of(p.active), "cy,");
}

TEST_F(ContactsList, TheArchivedHeaderOpensTheGroupInTheSameFrame) {
  // "zoe" stands before "abe" here, so finding abe above zoe later shows that the group is sorted
  // and not merely copied.
  const std::vector<ContactEntry> contacts = {contact("zoe"), contact("abe"), contact("kim")};
  chat_.chat_prefs["zoe"].archived = chat_.chat_prefs["abe"].archived = true;
  rows(contacts);
  const KitItem* header = items().find("chat.archived_group");
  ASSERT_TRUE(header);
  // The count is shown while the group is closed too; between the closed and the open label only
  // the leading glyph changes.
  EXPECT_EQ(header->label, "\xE2\x96\xB8  Archived chats (2)");
  EXPECT_FALSE(items().find("chat.row.zoe"));
  EXPECT_TRUE(items().find("chat.row.kim"));

  // The frame of the release draws the open group already.
  bool drawn_open = false;
  // The release is handled in the last frame that click draws, with none after it. The flag can
  // therefore be set only if the header is handled before the group's rows are drawn in that same
  // frame.
  click("chat.archived_group", [&](ItemTable& it) {
    draw_chat_rows(it, chat_, contacts, actions_);
    if (chat_.archived_expanded && it.find("chat.row.abe")) drawn_open = true;
  });
  EXPECT_TRUE(chat_.archived_expanded);
  EXPECT_TRUE(drawn_open);
  rows(contacts);
  EXPECT_EQ(items().find("chat.archived_group")->label, "\xE2\x96\xBE  Archived chats (2)");
  ASSERT_TRUE(items().find("chat.row.abe") && items().find("chat.row.zoe") && items().find("chat.row.kim"));
  EXPECT_LT(items().find("chat.row.abe")->rect.y, items().find("chat.row.zoe")->rect.y);
  EXPECT_LT(items().find("chat.row.zoe")->rect.y, items().find("chat.row.kim")->rect.y);
  // Opening the group only changes what is shown, so it asks for no action.
  EXPECT_TRUE(actions_.empty());
}

TEST_F(ContactsList, BadgesShowTheCountUpToNineAndMutedOnesGrey) {
  struct Case {
    std::uint32_t unread;
    bool muted;
    std::string text;
  };
  // 9 and 10 are the two sides of the limit, and 250 shows that the text grows no further.
  for (const Case& c : std::vector<Case>{{1, false, "1"}, {9, false, "9"}, {10, false, "9+"}, {250, true, "9+"}}) {
    SCOPED_TRACE(c.text);
    ChatState chat;
    chat.conversations["bob"].unread = c.unread;
    chat.chat_prefs["bob"].muted = c.muted;
    draw([&](ItemTable& items) { draw_chat_row(items, chat, contact("bob", CONTACT_TRUSTED, true), actions_); });
    EXPECT_TRUE(items().has_text(c.text));
    EXPECT_EQ(items().has_text(std::string(icon_glyph(Icon::Mute))), c.muted);
    const Rgba sel = current_palette().selection_bg;
    const Rgba weak = weak_text_colour();
    // The muted case expects this colour to be absent, so nothing else in an unselected row may
    // use it.
    EXPECT_EQ(drew_colour(IM_COL32(sel.r, sel.g, sel.b, sel.a)), !c.muted);
    EXPECT_EQ(drew_colour(IM_COL32(weak.r, weak.g, weak.b, 140)), c.muted);  // 55 % of 255
    EXPECT_TRUE(drew_colour(IM_COL32(72, 180, 97, 255)));                     // online
  }
  EXPECT_EQ(unread_badge_text(0), "0");
}

// A handle is the hub's text: a direction override in it shows as its escape, in the row and in
// the row's name for screen readers, so "bob", U+202E, "gnp.exe" never reads "@bobexe.png".
TEST_F(ContactsList, ADirectionOverrideInAHandleShowsAsItsEscape) {
  ChatState chat;
  draw([&](ItemTable& items) { draw_chat_row(items, chat, contact("bob\u202egnp.exe"), actions_); });
  const std::string shown = "@bob\\u{202e}gnp.exe";
  EXPECT_TRUE(items().has_text(shown));
  EXPECT_FALSE(items().has_text("@bob\u202egnp.exe"));
  // The item id keeps the handle unescaped, so code that looks a row up by tag still finds it;
  // only the label is escaped.
  const KitItem* row = items().find("chat.row.bob\u202egnp.exe");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->label, shown);
}

// A sent request shows "pending" and a ring, never a badge, and has no menu; a trusted row's
// secondary click opens its menu.
TEST_F(ContactsList, ASentRequestShowsPendingAndOpensNoMenu) {
  // Three unread messages would give a badge on a trusted row, so the missing "3" below is due to
  // the request's state.
  chat_.conversations["sent"].unread = 3;
  const std::vector<ContactEntry> contacts = {contact("sent", CONTACT_PENDING_OUT), contact("pal")};
  int menus = 0;
  // The tag check inside the body catches a menu opened for the wrong row, which a count alone
  // would miss.
  const ChatMenuBody menu = [&](ChatState&, const std::string& tag, ChatActions&) {
    ++menus;
    EXPECT_EQ(tag, "pal");
  };
  const auto body = [&](ItemTable& it) { draw_chat_rows(it, chat_, contacts, actions_, menu); };
  draw(body);
  EXPECT_TRUE(items().has_text("pending"));
  EXPECT_FALSE(items().has_text("3"));
  click("chat.row.sent", body, 1);
  EXPECT_EQ(menus, 0);
  click("chat.row.pal", body, 1);
  // The body runs in each frame in which the menu is open, so the exact count depends on the
  // number of frames drawn.
  EXPECT_GT(menus, 0);
}

TEST_F(ContactsList, OpeningAChatLoadsItsHistoryOnce) {
  chat_.conversations["bob"].unread = 4;
  const std::vector<ContactEntry> contacts = {contact("bob")};
  const auto body = [&](ItemTable& it) { draw_chat_rows(it, chat_, contacts, actions_); };
  click("chat.row.bob", body);
  EXPECT_EQ(chat_.selected_chat, std::optional<std::string>("bob"));
  EXPECT_TRUE(chat_.scroll_to_bottom);
  EXPECT_EQ(chat_.conversations["bob"].unread, 0u);
  // Opening the chat sets this flag itself, before any answer, and the flag is what holds back a
  // second load.
  EXPECT_TRUE(chat_.conversations["bob"].loading);
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0], ChatAction(chat_action::LoadMessages{"bob", std::nullopt}));
  // Still loading: a second click loads nothing more; a loaded history neither.
  click("chat.row.bob", body);
  chat_.conversations["bob"] = Conversation{.loaded = true};
  EXPECT_FALSE(select_chat(chat_, "bob"));
  // select_chat gets no action list, so this size speaks for the second click above, while the
  // false result speaks for the loaded history.
  EXPECT_EQ(actions_.size(), 1u);
}

// An incoming request lists first with its line; Accept and Decline append their actions, and a
// secondary click on it opens nothing.
TEST_F(ContactsList, AnIncomingRequestHasAcceptAndDecline) {
  // The request is second in the input, so its place on top comes from the sorting.
  const std::vector<ContactEntry> contacts = {contact("pal"), contact("new", CONTACT_PENDING_IN)};
  int menus = 0;
  const ChatMenuBody menu = [&](ChatState&, const std::string&, ChatActions&) { ++menus; };
  const auto body = [&](ItemTable& it) { draw_chat_rows(it, chat_, contacts, actions_, menu); };
  draw(body);
  EXPECT_TRUE(items().has_text("Wants to connect:"));
  EXPECT_LT(items().find("chat.row.new")->rect.y, items().find("chat.row.pal")->rect.y);
  EXPECT_GT(items().find("chat.accept")->rect.y, items().find("chat.row.new")->rect.y);
  click("chat.row.new", body, 1);
  EXPECT_EQ(menus, 0);
  // The contact list is fixed in this test, so the request is still drawn after Accept and Decline
  // can be clicked as well.
  click("chat.accept", body);
  click("chat.decline", body);
  // The exact comparison also shows that a button's click does not reach the row and append a load
  // of its history.
  EXPECT_EQ(actions_, (ChatActions{chat_action::AcceptContact{"new"}, chat_action::DeclineContact{"new"}}));
}

TEST_F(ContactsList, TheAddFormSendsANormalizedTagOrShowsTheHint) {
  struct Case {
    std::string typed;
    std::optional<std::string> sent;
  };
  // The accepted input loses its spaces and its "@" and becomes lower case. The rejected ones each
  // break one rule: "ab" is one short of 3, "1ab" starts with a digit, "a-b" has a character
  // outside the set, "@" is empty once stripped and 33 letters are one over the limit.
  const std::vector<Case> cases = {
      {"  @Alice_1 ", "alice_1"}, {"ab", {}}, {"1ab", {}}, {"a-b", {}}, {"@", {}},
      {std::string(33, 'a'), {}}, {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ChatState chat;
    ChatActions actions;
    chat.add_input = c.typed;
    submit_add_contact(chat, actions);
    ASSERT_TRUE(chat.add_status);
    if (c.sent) {
      EXPECT_EQ(actions, ChatActions{chat_action::RequestContact{*c.sent}});
      EXPECT_EQ(chat.add_status->text, "Request sent to @" + *c.sent + ".");
      EXPECT_FALSE(chat.add_status->is_error);
      // The field is emptied only on success; a rejected text stays so that the user can correct
      // it.
      EXPECT_EQ(chat.add_input, "");
    } else {
      EXPECT_TRUE(actions.empty());
      // The literal is split before "32" and "9" because a hex escape takes in all hex digits that
      // follow it; unsplit, those digits would become part of the escape.
      EXPECT_EQ(chat.add_status->text, "3\xE2\x80\x93" "32 characters: a\xE2\x80\x93z, 0\xE2\x80\x93" "9 and _, starting with a letter.");
      EXPECT_TRUE(chat.add_status->is_error);
      EXPECT_EQ(chat.add_input, c.typed);
    }
  }
}

// The form on frames: "+" is disabled while the field is blank; Enter in the field submits, an empty
// one too, and the hint shows in the warning colour.
TEST_F(ContactsList, TheAddFormSubmitsOnEnterAndPlus) {
  ContactsSideInput in;
  const std::vector<ContactEntry> none;
  // The input holds a pointer to the list, so the list has to live as long as the frames that draw
  // it.
  in.contacts = &none;
  in.height = 500;
  const auto body = [&](ItemTable& it) { draw_contacts_side(it, chat_, in, actions_); };
  // Spaces rather than an empty text, so that the button's state is seen to depend on the trimmed
  // content.
  chat_.add_input = "   ";
  draw(body);
  ASSERT_TRUE(items().find("chat.add_button"));
  EXPECT_FALSE(items().find("chat.add_button")->enabled);
  EXPECT_TRUE(items().has_text("No contacts yet"));

  chat_.add_input.clear();
  // The click gives the field the keyboard focus, without which Enter would not reach it.
  click("chat.add_input", body);
  f_.press(257);  // GLFW_KEY_ENTER
  draw(body);
  // drew_colour sees just the last frame, so a second one makes sure that the hint set by the key
  // has been drawn.
  draw(body);
  ASSERT_TRUE(chat_.add_status);
  EXPECT_TRUE(chat_.add_status->is_error);
  const Rgba warn = current_palette().warn;
  EXPECT_TRUE(drew_colour(IM_COL32(warn.r, warn.g, warn.b, warn.a)));
  EXPECT_TRUE(actions_.empty());

  click("chat.add_input", body);
  f_.type("Bob_2");
  draw(body);
  EXPECT_TRUE(items().find("chat.add_button")->enabled);
  click("chat.add_button", body);
  // Exactly one action also confirms that the empty Enter before it sent nothing.
  EXPECT_EQ(actions_, ChatActions{chat_action::RequestContact{"bob_2"}});
  EXPECT_EQ(chat_.add_input, "");
  EXPECT_TRUE(items().has_text("Request sent to @bob_2."));
}

TEST_F(ContactsList, TheSideShowsTheSpinnerWhileTheFirstListLoads) {
  ContactsSideInput in;
  const std::vector<ContactEntry> none;
  in.contacts = &none;
  in.height = 500;
  // An empty list that is still loading must not claim that there are no contacts; the same empty
  // list without this flag does show that text.
  in.loading = true;
  draw([&](ItemTable& it) { draw_contacts_side(it, chat_, in, actions_); });
  EXPECT_TRUE(items().has_text("Loading\xE2\x80\xA6"));
  EXPECT_FALSE(items().has_text("No contacts yet"));
}

TEST_F(ContactsList, TheSearchListShowsItsSections) {
  // The cases keep pointers to these outcomes, so they are named here and outlive the loop. Each
  // outcome carries the handle it answers for, which is how an answer to an earlier query is told
  // apart.
  const std::optional<LookupOutcome> none;
  const std::optional<LookupOutcome> found_zed{LookupOutcome{"zed", LookupFound{"zed", "k"}}};
  const std::optional<LookupOutcome> missing_xy{LookupOutcome{"xy", LookupNotFound{}}};
  const std::optional<LookupOutcome> failed_qq{LookupOutcome{"qq", LookupFailed{"network: refused"}}};
  const std::optional<LookupOutcome> old_bob{LookupOutcome{"bob", LookupFound{"bob", "k"}}};
  const std::optional<LookupOutcome> found_override{
      LookupOutcome{"eve\u202egnp.exe", LookupFound{"eve\u202egnp.exe", "k"}}};
  struct Case {
    const char* what;
    std::string query;
    bool running = false;
    bool loading = false;
    const std::optional<LookupOutcome>* lookup;
    std::vector<std::string> texts;  // headings, entries and notes in order
  };
  // A lookup shows only if its handle equals the query, so the answer for "zed" is hidden under
  // "zedd". It is hidden under "bob" as well, since that handle is already listed as trusted.
  // Matching is by substring: "ob" finds bob and bobby, "av" finds dave.
  const std::vector<Case> cases = {
      {"empty query: every handle, no lookup", "", false, false, &found_zed,
       {"Trusted contacts", "@bob", "@bobby", "@carol", "Recent", "@dave"}},
      {"inner match", "ob", false, false, &none, {"Trusted contacts", "@bob", "@bobby"}},
      {"an exact query hides the lookup", "bob", false, false, &old_bob, {"Trusted contacts", "@bob", "@bobby"}},
      {"a recent match", "av", false, false, &none, {"Recent", "@dave"}},
      {"nothing matches, no lookup yet", "qz", false, false, &none, {}},
      {"a lookup about to start", "qz", true, false, &none, {"Loading\xE2\x80\xA6"}},
      {"a stale lookup stays hidden", "zedd", false, false, &found_zed, {}},
      {"found: entry and the amber note", "zed", false, false, &found_zed, {"@zed", "Not one of your contacts yet."}},
      {"an override in the hub's handle shows as its escape", "eve\u202egnp.exe", false, false, &found_override,
       {"@eve\\u{202e}gnp.exe", "Not one of your contacts yet."}},
      {"not found", "xy", false, false, &missing_xy, {"No such tag."}},
      {"failed", "qq", false, false, &failed_qq, {"network: refused"}},
      {"contacts loading and nothing trusted matches", "qq", false, true, &failed_qq,
       {"Loading\xE2\x80\xA6", "network: refused"}},
  };
  // @dave is pinned, @carol pinned and trusted, @me the user's own pin.
  const std::vector<std::string> trusted = {"bob", "bobby", "carol"};
  const std::vector<PinnedEntry> pins = {{.tag = "carol"}, {.tag = "me"}, {.tag = "dave"}};
  // Of the three pins carol drops out as trusted and me as the user's own handle, which leaves
  // dave.
  const std::vector<std::string> recent = recent_handles(pins, trusted, std::string("me"));
  EXPECT_EQ(recent, std::vector<std::string>{"dave"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "carol" is put in both lists on purpose: the empty query expects her once, under the trusted
    // heading, so the list itself drops repeated handles.
    ContactSearch in{.query = c.query, .trusted = trusted, .recent = {"carol", "dave"},
                     .contacts_loading = c.loading, .lookup_running = c.running, .lookup = c.lookup};
    std::optional<std::string> target;
    draw([&](ItemTable& it) { contact_search_list(it, in, target); });
    // Headings, notes and the spinner's line are drawn texts; entries are items.
    std::vector<std::string> want_texts, want_entries;
    // Texts and entries are compared as two separate sequences, so the order within each is
    // checked but not how they interleave.
    for (const std::string& t : c.texts) (t.starts_with("@") ? want_entries : want_texts).push_back(t);
    EXPECT_EQ(items().texts(), want_texts);
    std::vector<std::string> got_entries;
    // Every item in the table counts, so an extra clickable widget in this list would fail the
    // comparison.
    for (const KitItem& i : items().items()) got_entries.push_back(i.label);
    EXPECT_EQ(got_entries, want_entries);
    // This part is chosen by the start of the case's description, so rewording that description
    // would silently skip it.
    if (std::string(c.what).starts_with("found")) {
      EXPECT_TRUE(drew_colour(IM_COL32(220, 160, 40, 255)));
      click("contacts.pick.zed", [&](ItemTable& it) { contact_search_list(it, in, target); });
      // The target is the bare handle, without the "@" that the entry's label shows.
      EXPECT_EQ(target, std::optional<std::string>("zed"));
    }
  }
}

}  // namespace
}  // namespace quarn::gui
