// The Send and Receive pages' form grid on headless frames of the real application: which rows
// each page and state shows, the peer's wording, the handle field's quiet period, its one lookup and
// the automatic choice, the suggestions, the size hint and the file actions.
#include "gui/pages/transfer_panel.hpp"
#include "gui/pages/transfer_panel_pieces.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "agent/catalog/catalog.hpp"
#include "core/clock.hpp"
#include "gui/pages/send_page.hpp"
#include "gui/pages/switch_page.hpp"
#include "signal/limits.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

// Draws the form grid by itself inside a frame of the real application and reads back what it
// recorded in app().items. A test sets the application's state and the fields of `in`, calls
// grid(), then looks for texts and item ids. Both persist from one grid() to the next within a
// test, so a loop over cases must set or reset every field its cases depend on.
class PanelGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub's plan is not held in the GuiApp: clear_hub_plan() takes no application. It is
    // cleared before and after each test, or the limits SizeHint sets would carry over into
    // whichever test runs next in the process.
    clear_hub_plan();
    app().security_level = SecurityProfile::Standard;
  }
  void TearDown() override { clear_hub_plan(); }
  GuiApp& app() { return f.app(); }

  // One frame of the grid alone, its items afresh.
  void grid(std::chrono::milliseconds dt = 16ms) {
    f.run_frame_with(
        [this](GuiApp& a, Frame& fr) {
          // Emptied first, so that has_text() and find() answer for this drawing of the grid
          // alone. Without it a check that a row is absent could match something recorded earlier.
          // It also means that a KitItem pointer must not be used after the next grid().
          a.items.clear();
          // A window over the whole display, as the page area is, so every cell takes clicks.
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
          ImGui::Begin("grid-test", nullptr, ImGuiWindowFlags_NoDecoration);
          draw_transfer_status(a, fr, in);
          ImGui::End();
        },
        dt);
  }
  // A click on an item of the last grid frame, over the grid's own frames.
  bool click(std::string_view id) {
    return f.click(id, [&] { grid(); });
  }
  void peer(std::optional<std::string> tag) { app().transfer_peer.with([&](TransferPeer& p) { p.tag = std::move(tag); }); }
  void add_entry(const char* name) {
    PendingEntry e;
    e.key = app().send_catalog->next_key++;
    e.name = name;
    e.size = 10;
    e.hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1);
    // The entry is built in full before the lock is taken, so the mutex is held only while the
    // entry is appended.
    std::lock_guard lock(app().send_catalog->entries_mutex);
    app().send_catalog->catalog_entries.emplace_back(std::move(e));
  }

  GuiFrames f;
  // What a page would pass to the grid: idle, in code mode, with no start_lookup set. A test in
  // tag mode that could reach a lookup puts its own function there, so that nothing goes out to a
  // hub.
  TransferStatusInput in{.busy = false, .tag_mode = false, .field_width = 400, .list_height = 300};
};

TEST_F(PanelGrid, RowsByPageAndState) {
  struct Case {
    const char* name;
    std::uint8_t page, transfer_page;
    bool busy, tag_mode;
    std::optional<std::string> peer;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // Two separate choices are covered. The wording follows transfer_page when it is set and the
  // viewed page otherwise, while the rows follow the viewed page: with Receive viewed and a
  // transfer from Send, the grid shows "Sending to @x" beside "Save to". The peer's wording also
  // needs busy, so a peer left over with nothing running still gives "Code".
  const std::vector<Case> cases = {
      {"a person transfer from Send, Receive viewed", PAGE_RECEIVE, PAGE_SEND, true, false, "x",
       {"Sending to @x", "Save to"}, {"Code", "Receiving from @x"}},
      {"no transfer page: Receive decides", PAGE_RECEIVE, PAGE_NONE, true, false, "x", {"Receiving from @x"}, {"Code"}},
      {"no transfer page: Send decides", PAGE_SEND, PAGE_NONE, true, false, "x", {"Sending to @x", "Files"}, {"Code"}},
      {"a transfer by code", PAGE_SEND, PAGE_SEND, true, false, std::nullopt, {"Code", "Files"}, {"Sending to @x"}},
      {"idle with a person chosen", PAGE_SEND, PAGE_NONE, false, true, "x", {"To a @tag", "Files"}, {"Code", "Sending to @x"}},
      {"a peer but nothing running", PAGE_SEND, PAGE_NONE, false, false, "x", {"Code"}, {"Sending to @x"}},
      {"an override in the peer's handle shows as its escape", PAGE_SEND, PAGE_NONE, true, false, "bob\u202egnp.exe",
       {"Sending to @bob\\u{202e}gnp.exe"}, {"Sending to @bob\u202egnp.exe"}},
      {"an override while receiving", PAGE_RECEIVE, PAGE_NONE, true, false, "bob\u202egnp.exe",
       {"Receiving from @bob\\u{202e}gnp.exe"}, {"Receiving from @bob\u202egnp.exe"}},
      {"Cloud: one row", PAGE_CLOUD, PAGE_NONE, false, false, std::nullopt, {"Code"}, {"Files", "Save to"}},
      {"Storages: one row", PAGE_CONNECTIONS, PAGE_NONE, false, false, std::nullopt, {"Code"}, {"Files", "Save to"}},
      {"Requests: one row", PAGE_REQUESTS, PAGE_NONE, false, false, std::nullopt, {"Code"}, {"Files", "Save to"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().page = c.page;
    app().transfer_page = c.transfer_page;
    in.busy = c.busy;
    in.tag_mode = c.tag_mode;
    // Set even when the case has no peer, because the previous case's handle would otherwise still
    // be there and "a transfer by code" would read as one to a person.
    peer(c.peer);
    grid();
    for (const std::string& t : c.shown) EXPECT_TRUE(app().items.has_text(t)) << t;
    for (const std::string& t : c.absent) EXPECT_FALSE(app().items.has_text(t)) << t;
  }
}

TEST_F(PanelGrid, ACodeTransferTellsTheCodeCellItRuns) {
  struct Case {
    std::uint8_t page;
    const char* item;  // greyed out while running
  };
  for (const Case& c : {Case{PAGE_SEND, "form.code_style_combo"}, Case{PAGE_RECEIVE, "form.paste"}}) {
    app().page = c.page;
    // Both values are drawn on each page, so the test shows that busy is what greys the item out,
    // not some other state of the page.
    for (bool busy : {false, true}) {
      in.busy = busy;
      grid();
      const KitItem* item = app().items.find(c.item);
      ASSERT_TRUE(item) << c.item;
      EXPECT_EQ(item->enabled, !busy) << c.item;
    }
  }
  // The copy button must still be there while a code transfer runs. Only its presence is checked,
  // not whether it is enabled.
  app().page = PAGE_SEND;
  in.busy = true;
  grid();
  EXPECT_NE(app().items.find("form.copy"), nullptr);
}

TEST_F(PanelGrid, OneLookupFourHundredMillisecondsAfterTheLastKey) {
  std::vector<std::string> lookups;
  in.tag_mode = true;
  // Records the handle instead of asking the hub, so the test can count the lookups and see the
  // exact text each one was given.
  in.start_lookup = [&](GuiApp&, std::string handle) { lookups.push_back(std::move(handle)); };
  app().page = PAGE_SEND;
  RepaintRecorder repaints(app().repaint);
  grid();
  // The click gives the field the keyboard focus that f.type() relies on. It needs the grid()
  // before it, since a click aims at an item of the last drawn frame.
  ASSERT_TRUE(click("offer.tag_input"));
  bool first = true;
  for (const char* key : {" ", "@", "B", "o", "b"}) {
    f.type(key);
    app().repaint.end_wait(app_clock().mono_now() + 100ms);
    grid(100ms);
    EXPECT_TRUE(lookups.empty());
    // The key's own frame starts the quiet period; from the next one on it is kept moving.
    if (!first) {
      // The same 60 ms is expected each time, not the rest of the quiet period, which would shrink
      // from 300 to 200 to 100 ms once the typing stops.
      EXPECT_EQ(repaints.deadline_from(app_clock().mono_now()), std::optional(60ms)) << key;
    }
    first = false;
  }
  // The five keys came 100 ms apart, so the last one was drawn 400 ms after the first and still
  // started no lookup. A period counted from the first key would have ended there; each key has to
  // restart it.
  EXPECT_EQ(app().tag_input, " @Bob");
  for (int i = 0; i < 3; ++i) {
    app().repaint.end_wait(app_clock().mono_now() + 100ms);
    grid(100ms);  // 100, 200, 300 ms after the last key
    EXPECT_TRUE(lookups.empty());
    EXPECT_EQ(repaints.deadline_from(app_clock().mono_now()), std::optional(60ms));
  }
  // The limit is inclusive: the lookup starts in the frame that reaches exactly 400 ms. It is
  // given the handle and not the typed text, so " @Bob" arrives as "bob".
  grid(100ms);  // 400 ms
  EXPECT_EQ(lookups, std::vector<std::string>{"bob"});
  EXPECT_FALSE(app().tag_view.edited_at);
  // Another 500 ms, longer than a whole quiet period, must add no second lookup. The cleared
  // edited_at is what marks the edit as dealt with.
  for (int i = 0; i < 5; ++i) grid(100ms);
  EXPECT_EQ(lookups.size(), 1u);
}

TEST_F(PanelGrid, TextThatIsNoHandleStartsNothing) {
  std::vector<std::string> lookups;
  in.tag_mode = true;
  in.start_lookup = [&](GuiApp&, std::string handle) { lookups.push_back(std::move(handle)); };
  app().page = PAGE_SEND;
  for (const char* text : {"@1x", "   ", "", "a b"}) {
    app().tag_input = text;
    // Stands in for a key press: the quiet period is counted from this mark, so setting it by hand
    // starts one without focus or typing.
    app().tag_view.edited_at = app_clock().mono_now();
    // At 399 ms the mark must still be set, and the 1 ms of the next frame completes the 400. Text
    // that is no handle, the empty field included, waits out the same period and then drops the
    // mark without a lookup.
    grid(399ms);
    EXPECT_TRUE(app().tag_view.edited_at) << text;
    grid(1ms);
    EXPECT_FALSE(app().tag_view.edited_at) << text;
  }
  EXPECT_TRUE(lookups.empty());
}

TEST_F(PanelGrid, AFoundHandleIsChosenOnlyWhileTheFieldStillNamesIt) {
  in.tag_mode = true;
  in.start_lookup = [](GuiApp&, std::string) {};
  app().page = PAGE_SEND;
  struct Case {
    const char* typed;
    std::optional<std::string> chosen;
  };
  for (const Case& c : {Case{" @Bob", "bob"}, Case{"@bobx", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.typed);
    // Reset for each case, since the "bob" chosen by the first one would otherwise remain and fail
    // the two that expect no choice.
    app().target_tag.reset();
    app().tag_input = c.typed;
    // A finished lookup for "bob" is planted as if it had just come back. The field is compared as
    // a handle, so " @Bob" still names it and is chosen, while "@bobx", typed on in the meantime,
    // is not.
    app().tag_view.lookup = LookupOutcome{"bob", LookupFound{"bob", std::nullopt}};
    grid();
    EXPECT_EQ(app().target_tag, c.chosen);
  }
  // Not found, or failed: nothing is chosen.
  app().target_tag.reset();
  app().tag_input = "bob";
  for (auto result : {std::variant<LookupFound, LookupNotFound, LookupFailed>{LookupNotFound{}},
                      std::variant<LookupFound, LookupNotFound, LookupFailed>{LookupFailed{"down"}}}) {
    app().tag_view.lookup = LookupOutcome{"bob", result};
    grid();
    EXPECT_EQ(app().target_tag, std::nullopt);
  }
}

TEST_F(PanelGrid, AnOfferOnItsWayStandsInForTheField) {
  in.tag_mode = true;
  app().page = PAGE_SEND;
  struct Case {
    const char* name;
    std::optional<std::string> offer_state;
    bool sending;
    std::optional<std::string> target;
    bool field;
  };
  // The field gives way in two situations: an offer in the state "delivered", or one being created
  // for a chosen handle. An accepted offer brings the field back, and offer_sending without a
  // target does not hide it.
  const std::vector<Case> cases = {
      {"nothing sent", std::nullopt, false, std::nullopt, true},
      {"an offer awaiting its answer", "delivered", false, "bob", false},
      {"an accepted offer", "accepted", false, "bob", true},
      {"an offer being created", std::nullopt, true, "bob", false},
      {"creating with no handle chosen", std::nullopt, true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().outgoing_offer.reset();
    if (c.offer_state) app().outgoing_offer = records::OutgoingOffer{.id = "o1", .to = "bob", .state = *c.offer_state};
    app().offer_sending = c.sending;
    app().target_tag = c.target;
    grid();
    EXPECT_EQ(app().items.find("offer.tag_input") != nullptr, c.field);
    // Drawing must leave the chosen handle alone in either form, so hiding the field does not lose
    // the choice.
    EXPECT_EQ(app().target_tag, c.target);
  }
}

TEST_F(PanelGrid, TheHandlePopupListsMatchesUntilAPickAndNotesAStranger) {
  in.tag_mode = true;
  in.start_lookup = [](GuiApp&, std::string) {};
  app().page = PAGE_SEND;
  TagState& t = app().tag_view;
  // "ann" is both a trusted contact and a pin, so the list shows whether a handle found in both
  // places appears once. "carla" is a pin only, which makes her the stranger the note is about.
  t.contacts = {ContactEntry{.tag = "ann", .state = CONTACT_TRUSTED}, ContactEntry{.tag = "bob", .state = CONTACT_TRUSTED}};
  t.pins = {PinnedEntry{.tag = "carla"}, PinnedEntry{.tag = "ann"}};
  const auto listed = [&] {
    std::vector<std::string> out;
    // The handle is read from the item's id: the prefix "contacts.pick." is 14 characters long, so
    // substr(14) leaves "carla" of "contacts.pick.carla". The order is that of drawing.
    for (const KitItem& item : app().items.items())
      if (item.id.starts_with("contacts.pick.")) out.push_back(item.id.substr(14));
    return out;
  };
  // Nothing typed, nothing chosen: every trusted and recent handle, each once.
  grid();
  ASSERT_NE(app().items.find("offer.tag_popup"), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::string>{"ann", "bob", "carla"}));
  // The field's text searches as a handle: "@", case and spaces aside, anywhere in it.
  app().tag_input = " @A";
  grid();
  EXPECT_EQ(listed(), (std::vector<std::string>{"ann", "carla"}));
  // A pick chooses the handle and fills the field; the popup closes with the field unfocused.
  // (The popup fits its rows a frame after they change, as every window that sizes itself does.)
  for (int i = 0; i < 3; ++i) grid();
  // Both pointers lead into app().items, which the next grid() clears, so they are compared before
  // the click, which draws new frames.
  const KitItem* popup = app().items.find("offer.tag_popup");
  const KitItem* carla = app().items.find("contacts.pick.carla");
  ASSERT_TRUE(popup && carla);
  EXPECT_LE(carla->rect.y + carla->rect.height, popup->rect.y + popup->rect.height) << "the rows fit in the popup";
  ASSERT_TRUE(click("contacts.pick.carla"));
  EXPECT_EQ(app().target_tag, "carla");
  EXPECT_EQ(app().tag_input, "carla");
  grid();
  EXPECT_EQ(app().items.find("offer.tag_popup"), nullptr);
  EXPECT_TRUE(app().items.has_text("Not one of your contacts yet.")) << "carla is no contact";
  // Only the target changes here; the field still reads "carla". The note therefore follows the
  // chosen handle and disappears for "bob", a trusted contact.
  app().target_tag = "bob";
  grid();
  EXPECT_FALSE(app().items.has_text("Not one of your contacts yet."));
  // With no contact, pin or text there is nothing to list and no popup.
  app().target_tag.reset();
  app().tag_input.clear();
  t.contacts.clear();
  t.pins.clear();
  grid();
  EXPECT_EQ(app().items.find("offer.tag_popup"), nullptr);
}

TEST(PanelSuggestions, TrustedAndRecent) {
  GuiApp app;
  TagState& s = app.tag_view;
  const auto contact = [](const char* tag, std::uint8_t state) {
    ContactEntry c;
    c.tag = tag;
    c.state = state;
    return c;
  };
  s.contacts = {contact("alice", CONTACT_TRUSTED), contact("sent", 1), contact("asked", 2), contact("carol", CONTACT_TRUSTED)};
  s.my_tag = "me";
  for (const char* tag : {"alice", "me", "p1", "p2", "p3", "sent", "p5", "p6", "p7", "p8"})
    s.pins.push_back(PinnedEntry{.tag = tag});
  // Of the ten pins "alice" is dropped as trusted and "me" as the user's own, which leaves eight.
  // The recent list keeps the first five in the pins' order, so "p6", "p7" and "p8" are cut off.
  const TagSuggestions got = tag_suggestions(s);
  EXPECT_EQ(got.trusted, (std::vector<std::string>{"alice", "carol"}));
  // A pin of a pending contact is still a recent one; the user's own and a trusted one never are.
  EXPECT_EQ(got.recent, (std::vector<std::string>{"p1", "p2", "p3", "sent", "p5"}));

  struct Case {
    bool refreshing;
    bool empty;
    bool loading;
  };
  // Loading is reported only for a refresh with no contacts to show yet. A refresh over a list
  // that already has entries does not count as loading.
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}, Case{false, false, false}}) {
    s.contacts_refreshing = c.refreshing;
    s.contacts = c.empty ? std::vector<ContactEntry>{} : std::vector<ContactEntry>{contact("alice", CONTACT_TRUSTED)};
    EXPECT_EQ(loading_contacts(s), c.loading) << c.refreshing << c.empty;
  }
}

TEST_F(PanelGrid, SizeHint) {
  app().page = PAGE_SEND;
  struct Case {
    const char* name;
    std::optional<HubPlan> limits;
    bool signed_in;
    const char* plan;
    std::optional<std::string> hint;
  };
  // Limits from the hub come first: 2000 bytes read as "2.0 KB" in decimal units, and a maximum of
  // 0 gives no hint even on the free plan. Without limits the plan word decides, where an unknown
  // word is treated like Free. Without an account there is no hint.
  const std::vector<Case> cases = {
      {"the hub's maximum", HubPlan{"free", 2000}, true, "free", "Max file size: 2.0 KB"},
      {"maxBytes 0 even on Free", HubPlan{"free", 0}, true, "free", std::nullopt},
      {"no limits yet, Free", std::nullopt, true, "Free", "Max file size: 500 MB"},
      {"no limits yet, an unknown plan word", std::nullopt, true, "Gold", "Max file size: 500 MB"},
      {"no limits yet, paid", std::nullopt, true, "premium", std::nullopt},
      {"signed out", std::nullopt, false, "free", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_hub_plan();
    if (c.limits) set_hub_limits(c.limits->plan, c.limits->max_bytes);
    app().sign_in.with([&](SignInState& s) {
      s.account_id = c.signed_in ? std::optional<std::string>("sub") : std::nullopt;
      s.plan = c.plan;
    });
    grid();
    bool any = false;
    // Matching on the prefix catches a hint of any size, so a case that expects none also fails
    // when a wrong figure is drawn.
    for (const std::string& t : app().items.texts()) any |= t.starts_with("Max file size");
    EXPECT_EQ(any, c.hint.has_value());
    if (c.hint) {
      EXPECT_TRUE(app().items.has_text(*c.hint));
    }
  }
}

TEST_F(PanelGrid, ClearEmptiesTheListAndTheNoticesInOneFrame) {
  app().page = PAGE_SEND;
  add_entry("a.txt");
  add_entry("b.txt");
  app().scan_notices = {{"/x", "gone"}};
  grid();
  const std::uint64_t gone = 999;
  // Removing an unknown id must leave both entries in place, which also shows that the emptying
  // further down comes from the click.
  apply_send_requests(app(), {.remove = gone});  // an id no entry has
  EXPECT_EQ(catalog_snapshot(*app().send_catalog).size(), 2u);
  ASSERT_TRUE(click("common.clear"));
  EXPECT_TRUE(catalog_snapshot(*app().send_catalog).empty());
  EXPECT_TRUE(app().scan_notices.empty());
}

TEST_F(PanelGrid, AddFilesScansTheChosenPaths) {
  quarn::testing::TempDir dir;
  const fs::path one = fs::path(dir.path()) / "one.txt", two = fs::path(dir.path()) / "two.txt";
  std::ofstream(one) << "1";
  std::ofstream(two) << "22";
  const fs::path bin = fs::path(dir.path()) / "bin";
  fs::create_directories(bin);
  // zenity stands in for the chooser and answers with both files, joined by its separator.
  std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\037%s\\n' '" << one.string() << "' '" << two.string() << "'\n";
  // The script has to be executable before it can be started as a command.
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  // The directory with the script comes first, so it is found ahead of an installed zenity. The
  // system directories stay on the path for the other commands.
  quarn::testing::ProcessEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  app().page = PAGE_SEND;
  add_entry("kept.txt");  // the header's Add files… shows once the list has an entry
  RepaintRecorder repaints(app().repaint);
  grid();
  ASSERT_TRUE(click("host.add_files"));
  const auto until = std::chrono::steady_clock::now() + 120s;
  // Three is the kept entry plus the two chosen files. The time limit makes a chooser that never
  // answers end in a failed comparison of names instead of a hang.
  while (catalog_snapshot(*app().send_catalog).size() < 3 && std::chrono::steady_clock::now() < until) {
    // Only a post later than this count ends the wait early. One that came just before it is not
    // lost for good: after at most 2 s the loop goes on and runs a frame anyway.
    repaints.wait_for_post_after(repaints.posts(), 2s);
    f.run_frame();  // the frame takes the chooser's answer at its start
  }
  std::vector<std::string> names;
  for (const EntryView& e : catalog_snapshot(*app().send_catalog)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept.txt", "one.txt", "two.txt"}));
}

TEST(PanelPieces, TagAreaWidth) {
  struct Case {
    float available, width;
  };
  // The width is what is available less 20, kept within 300 to 560: 400 gives 380, 1000 stops at
  // 560. The lower bound wins even over the space there is, so 250 still gives 300.
  for (const Case& c : {Case{1000, 560}, Case{250, 300}, Case{400, 380}, Case{320, 300}, Case{580, 560}})
    EXPECT_FLOAT_EQ(tag_target_area_width(c.available), c.width) << c.available;
}

TEST_F(PanelGrid, TheHandleFieldSitsInItsArea) {
  in.tag_mode = true;
  in.start_lookup = [](GuiApp&, std::string) {};
  app().page = PAGE_SEND;
  grid();
  const KitItem* area = app().items.find("offer.tag_area");
  const KitItem* field = app().items.find("offer.tag_input");
  ASSERT_TRUE(area && field);
  EXPECT_GE(area->rect.width, 300);
  EXPECT_LE(area->rect.width, 560);
  EXPECT_FLOAT_EQ(field->rect.width, 400);  // the form's 400 pt, within 240 to 420
  // Outside its range the form's width is held at the nearer bound: 100 becomes 240 and 900
  // becomes 420. The field is looked up again after each grid(), as the earlier pointer is no
  // longer valid.
  in.field_width = 100;
  grid();
  EXPECT_FLOAT_EQ(app().items.find("offer.tag_input")->rect.width, 240);
  in.field_width = 900;
  grid();
  EXPECT_FLOAT_EQ(app().items.find("offer.tag_input")->rect.width, 420);
}

}  // namespace
}  // namespace quarn::gui
