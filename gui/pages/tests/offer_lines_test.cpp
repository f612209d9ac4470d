// Offers between people on headless frames of the real application over live state, the tag
// service a scripted stub on loopback that records every request: the Receive page's pending
// offers and their answers, the offer window's Later, the ready-to-receive notice, the card of the
// user's own waiting offer with its cancel, the send-to-person field's note and suggestions, and
// the activity page's offer and packages cards.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/activity.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using quarn::testing::TempDir;
using testing::GuiFrames;

// Delivers offers to a signed-in headless application, presses its buttons and compares both the
// local lists and the requests that reach a stub hub. An arriving event is held in the tag view,
// which feeds the Receive page, and a frame also moves it to the offer window's queue. Answers
// take effect locally at once and go to the hub afterwards; a refused decline or cancel puts the
// offer back with a notice. Waits follow repaint requests, because the stub's replies arrive
// outside the frame. The first tests check the text and visibility rules without a window.
TagEvent offer_event(std::string id, std::string from, std::vector<std::string> names) {
  TagEvent e;
  e.kind = std::string(TAG_OFFER);
  e.id = std::move(id);
  e.from = std::move(from);
  for (std::string& n : names) {
    e.files.push_back(TagFile{std::move(n), 1000});
    e.total_bytes += 1000;
  }
  return e;
}

// The whole run of at-signs at the start goes, but one inside the text stays, as in "bob@home". A
// space after the sign is kept, and the two bytes of a non-ASCII capital pass through unchanged.
TEST(OfferLines, TheQueryDropsLeadingAtSignsAndLowersAsciiCapitalsOnly) {
  const struct {
    const char* text;
    const char* query;
  } cases[] = {{"@@Alice", "alice"}, {"", ""}, {"@@@", ""}, {"Bob@Home", "bob@home"}, {"@\xC3\x84ngel", "\xC3\x84ngel"},
               {"@ Zed", " zed"}};
  for (const auto& c : cases) EXPECT_EQ(offer_query(c.text), c.query) << c.text;
}

// Two names are joined by a comma and the rest become a number: five files give "a, b +3". An
// empty offer gives an empty text rather than a "+0".
TEST(OfferLines, TheCardSummaryNamesAtMostTwoFiles) {
  const auto files = [](std::vector<std::string> names) {
    std::vector<TagFile> out;
    for (auto& n : names) out.push_back(TagFile{n, 1});
    return out;
  };
  EXPECT_EQ(offer_file_summary({}), "");
  EXPECT_EQ(offer_file_summary(files({"a"})), "a");
  EXPECT_EQ(offer_file_summary(files({"a", "b"})), "a, b");
  EXPECT_EQ(offer_file_summary(files({"a", "b", "c"})), "a, b +1");
  EXPECT_EQ(offer_file_summary(files({"a", "b", "c", "d", "e"})), "a, b +3");
  // The names are the sender's: an override shows as its escape.
  EXPECT_EQ(offer_file_summary(files({"bob\u202egnp.exe"})), "bob\\u{202e}gnp.exe");
  // Each shown name is escaped by itself, so the second position is covered too, and the file left
  // out still counts as +1.
  EXPECT_EQ(offer_file_summary(files({"a", "bob\u202egnp.exe", "c"})), "a, bob\\u{202e}gnp.exe +1");
}

TEST(OfferLines, ThePopupShowsWhileFocusedOrUnchosenAndThereIsSomethingToList) {
  // focused, chosen, lists, query → shown
  const std::array<std::array<bool, 5>, 8> cases{{{true, false, false, false, false},
                                                  {true, false, false, true, true},
                                                  {true, true, true, false, true},
                                                  {false, true, true, true, false},
                                                  {false, false, true, false, true},
                                                  {false, false, false, false, false},
                                                  {false, false, false, true, true},
                                                  {true, true, false, false, false}}};
  // The rows amount to this: the popup shows if the field is focused or nobody is chosen, and if
  // there is also a list or a query. The fourth row has both a list and a query, yet stays hidden
  // because someone is chosen and the focus is elsewhere.
  for (const auto& c : cases)
    EXPECT_EQ(offer_popup_shown(c[0], c[1], c[2], c[3]), c[4]) << c[0] << c[1] << c[2] << c[3];
  const std::vector<std::string> contacts{"bob"};
  EXPECT_FALSE(offer_needs_contact_note(std::nullopt, contacts));
  EXPECT_FALSE(offer_needs_contact_note(std::string("bob"), contacts));
  EXPECT_TRUE(offer_needs_contact_note(std::string("Bob"), contacts)) << "byte for byte";
  // With no contacts at all, a chosen handle still gets the note. An empty choice never does, as
  // the first check shows.
  EXPECT_TRUE(offer_needs_contact_note(std::string("carl"), {}));
}

// A zenity first on PATH that prints `out` and exits with `status`.
struct StubChooser {
  // The text is placed between single quotes in a shell script, so it must not contain a single
  // quote itself. Passing it to printf as an argument keeps percent signs in it literal.
  StubChooser(const std::string& out, int status) {
    std::ofstream script(dir.path() + "/zenity");
    script << "#!/bin/sh\nprintf '%s' '" << out << "'\nexit " << status << "\n";
    // Closing writes the buffered script to disk, so the file is complete before anything can run
    // it.
    script.close();
    ::chmod((dir.path() + "/zenity").c_str(), 0755);
  }
  // The folder has to be declared before the PATH entry whose value is built from it. Members are
  // destroyed in reverse, so the folder also outlives that entry.
  TempDir dir{"quarn-offer-chooser"};
  quarn::testing::ProcessEnv path{"PATH", (dir.path() + ":/usr/bin:/bin").c_str()};
};

// A signed-in window whose hub is the stub: it answers the profile with 404 (no identity tags, so
// no contact refresh runs beside the test), a decline or cancel with `answer_status` and an accept
// with 409.
class Offers : public ::testing::Test {
 protected:
  // The stub is a member and so already exists when this body runs, which is why its port can go
  // into the hub address. The token function returns a fixed text, so requests can be made without
  // a real sign-in.
  Offers() {
    set_language("en");
    app().security_level = SecurityProfile::Standard;
    app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", stub_.port());
    app().tag_view.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
    app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
    f_.settle();
    app().save_dir = save_.path();
  }
  // A fatal assertion cannot stand in a constructor, so the check that the stub is listening is
  // made here.
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }
  GuiApp& app() { return f_.app(); }
  // The stub's handler reads this value under the same mutex. The new status applies to requests
  // handled after the call, so it has to be set before the click that sends one.
  void answer_with(unsigned status) {
    std::lock_guard lock(mu_);
    answer_status_ = status;
  }
  // Keeps the offer calls alone, so that profile or contact requests running beside a test do not
  // upset comparisons with an exact list.
  std::vector<std::string> offer_requests() const {
    std::vector<std::string> out;
    for (const StubRequest& r : stub_.requests())
      if (r.path.starts_with("/tag/offers")) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The hub's offer events, as the subscription delivers them.
  void arrive(TagEvent e) { apply_hub_event(app().tag_view, std::move(e)); }
  // Frames until the offer window that arrivals open has taken its place: the frame's drain moves
  // them to the window's queue after the window's step, and the window settles in its second frame.
  void window_settles() { f_.settle(3); }
  // These are the offers still unanswered, as the Receive page lists them. window_ids reads the
  // window's own queue instead. Choosing Later empties the second and leaves the first, and many
  // checks rest on that difference.
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const TagEvent* e : pending_offer_events(app().tag_view)) ids.push_back(e->id);
    return ids;
  }
  std::vector<std::string> window_ids() {
    std::vector<std::string> ids;
    for (const auto& o : app().incoming_offers) ids.push_back(o.id);
    return ids;
  }
  // Compares the beginning of a notice, because the rest carries the reason for the failure.
  bool noticed(std::string_view start) {
    return std::ranges::any_of(app().notices, [&](const std::string& n) { return n.starts_with(start); });
  }
  // Frames until `done` holds, each after the next repaint the stub's answer asks for.
  bool frames_until(const std::function<bool()>& done) {
    return testing::frames_until_posted(app().repaint, [&] { f_.run_frame(); }, done, 60s);
  }
  void receive_page() {
    switch_page(app(), PAGE_RECEIVE);
    f_.settle();
  }

  // The mutex and the status come before the stub because its handler uses them. In reverse
  // destruction the stub goes first, so no handler is left with a dead mutex.
  std::mutex mu_;
  unsigned answer_status_ = 200;
  // The order of the checks matters. Paths outside the offers get 404 whatever the status, a
  // status set by a test then overrides each kind of offer call, and the 409 for an accept comes
  // before the general success. Creating an offer is recognised by the exact path, while decline
  // and cancel fall through to an empty object.
  HttpStub stub_{[this](const StubRequest& r) {
    if (!r.path.starts_with("/tag/offers")) return StubResponse{404, R"({"error":"not found"})"};
    std::lock_guard lock(mu_);
    if (answer_status_ != 200) return StubResponse{answer_status_, R"({"error":"hub down"})"};
    // An accept the hub takes starts a receive from its room; these tests stop at the request.
    if (r.path.ends_with("/accept")) return StubResponse{409, R"({"error":"offer is no longer open"})"};
    if (r.path == "/tag/offers") return StubResponse{200, R"({"offerId":"out-7","expiresAt":0})"};
    return StubResponse{200, "{}"};
  }};
  TempDir save_{"quarn-offer-save"};
  GuiFrames f_;
};

TEST_F(Offers, ThreePendingOffersAreCountedAndListedInOrderWithTheirSummaries) {
  arrive(offer_event("o1", "ann", {"a.txt"}));
  arrive(offer_event("o2", "bob", {"a.txt", "b.txt", "c.txt"}));
  arrive(offer_event("o3", "cat", {}));
  app().incoming_offers.clear();  // the window's queue: answered elsewhere
  // Arrivals wait here until a frame moves them to the window's queue. Both have to be emptied, or
  // the next frame would open the window over the page under test.
  app().tag_view.offer_popups.clear();
  receive_page();
  EXPECT_TRUE(app().items.has_text("3 pending file offer(s)"));
  std::vector<float> tops;
  for (int i = 0; i < 3; ++i) {
    // Card buttons carry their row's index after a colon, counted from 0. The window's buttons use
    // the plain id, which lets tests tell the two apart.
    const KitItem* accept = app().items.find("offer.accept:" + std::to_string(i));
    ASSERT_NE(accept, nullptr) << i;
    tops.push_back(accept->rect.y);
  }
  EXPECT_TRUE(std::ranges::is_sorted(tops));
  // The sorted check would also pass for equal heights, so this one makes sure the rows really are
  // below each other.
  EXPECT_LT(tops[0], tops[1]);
  for (const char* t : {"@ann", "@bob", "@cat", "a.txt", "a.txt, b.txt +1"}) EXPECT_TRUE(app().items.has_text(t)) << t;
  EXPECT_TRUE(app().items.has_text("This sender is not a trusted contact. Accept only if you know who this is."));
  // The form with the warning sign belongs to the offer window, so its absence shows that the
  // window is closed.
  EXPECT_FALSE(app().items.has_text("\xE2\x9A\xA0 This sender is not a trusted contact. Accept only if you know who this is."));
  // A trusted contact is neither amber nor warned: the warning is drawn for the two others only.
  app().tag_view.contacts = {ContactEntry{.tag = "ann", .state = CONTACT_TRUSTED},
                             ContactEntry{.tag = "bob", .state = CONTACT_TRUSTED},
                             ContactEntry{.tag = "cat", .state = CONTACT_TRUSTED}};
  f_.run_frame();
  EXPECT_FALSE(app().items.has_text("This sender is not a trusted contact. Accept only if you know who this is."));
}

// The sender's handle on its row and the handle the user's own offer waits on are outside text: an
// override shows as its escape, a plain handle as it is.
TEST_F(Offers, OutsideHandlesOnTheOfferLinesShowAsTheirEscapes) {
  arrive(offer_event("o1", "eve\u202egnp.exe", {"a.txt"}));
  arrive(offer_event("o2", "ann", {"b.txt"}));
  app().incoming_offers.clear();
  app().tag_view.offer_popups.clear();
  receive_page();
  const auto waiting = [](std::string_view at) {
    return "Offer sent to " + std::string(at) + " \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6";
  };
  for (const char* t : {"@eve\\u{202e}gnp.exe", "@ann"}) EXPECT_TRUE(app().items.has_text(t)) << t;
  EXPECT_FALSE(app().items.has_text("@eve\u202egnp.exe"));
  const struct {
    const char* tag;
    std::string shown;
  } cases[] = {{"eve\u202egnp.exe", "@eve\\u{202e}gnp.exe"}, {"ann", "@ann"}};
  for (const auto& c : cases) {
    // The line is drawn alone after clearing the items, so the list of texts can be compared as a
    // whole and a second, unescaped copy of the handle would be noticed.
    f_.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::Begin("waiting");
      draw_offer_waiting_line(a.items, c.tag, &a.repaint);
      ImGui::End();
    });
    EXPECT_EQ(app().items.texts(), std::vector<std::string>{waiting(c.shown)}) << c.tag;
  }
}

TEST_F(Offers, EscapeInTheWindowIsLaterAndTheOfferWaitsOnTheReceivePage) {
  // Starts on another page, so the window has to open from the arrival itself and not from a visit
  // to the Receive page.
  switch_page(app(), PAGE_SEND);
  arrive(offer_event("o1", "ann", {"a.txt"}));
  window_settles();
  ASSERT_TRUE(app().items.find("offer.accept"));
  ASSERT_EQ(window_ids(), std::vector<std::string>{"o1"});
  f_.press(GLFW_KEY_ESCAPE);
  f_.run_frame();
  EXPECT_TRUE(window_ids().empty());
  receive_page();
  EXPECT_FALSE(app().items.find("offer.accept")) << "the window stays closed";
  EXPECT_TRUE(app().items.find("offer.accept:0"));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"o1"});
  // Later is a local choice, and the hub hears nothing of it.
  EXPECT_TRUE(offer_requests().empty());
}

TEST_F(Offers, APendingContactStartsTheBoxTickedAndIsStillWarned) {
  app().tag_view.contacts = {ContactEntry{.tag = "ann", .state = CONTACT_PENDING_IN}};
  arrive(offer_event("o1", "ann", {"a.txt"}));
  window_settles();
  ASSERT_TRUE(app().items.find("contacts.add_trusted"));
  // The window's read of the contact list, which the stub refuses, ends before the rule stands.
  ASSERT_TRUE(frames_until([&] { return !app().tag_view.contacts_refreshing; }));
  f_.run_frame();
  // The id records which offer the tick belongs to. The contact's state sets the box when the
  // window takes up an offer, and the id keeps later frames from setting it again, so an untick by
  // the user lasts.
  EXPECT_EQ(app().add_trusted_offer, "o1");
  EXPECT_TRUE(app().add_trusted);
  EXPECT_TRUE(app().items.has_text("\xE2\x9A\xA0 This sender is not a trusted contact. Accept only if you know who this is."));
  // Unticked, it stays so across frames for this offer.
  ASSERT_TRUE(f_.click("contacts.add_trusted"));
  f_.settle();
  EXPECT_FALSE(app().add_trusted);
}

// Both obstacles are found before the offer is touched: a notice appears, the offer stays listed
// and no request goes out. The offer can therefore be accepted later.
TEST_F(Offers, RefusedAcceptsKeepTheOfferOnTheReceivePage) {
  struct Case {
    const char* what;
    std::function<void(GuiApp&)> set;
    std::string notice;
  };
  const Case cases[] = {
      {"a connected transfer", [](GuiApp& a) { a.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; }); },
       "A transfer is already running \xE2\x80\x94 accept the offer once it finishes."},
      {"an own accepted offer waiting", [](GuiApp& a) { a.session_target = SessionTarget{"t#out", "peer", "out-1", false}; },
       "Your offer to @peer is ready to send \xE2\x80\x94 start or cancel it before accepting an incoming offer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app().notices.clear();
    // The same id arrives again in the next case, so the entry from the previous one has to go
    // first.
    app().tag_view.inbox.clear();
    arrive(offer_event("o1", "ann", {"a.txt"}));
    app().incoming_offers.clear();
    app().tag_view.offer_popups.clear();
    receive_page();
    // The obstacle is put in place after the page has been drawn, so the Accept button is known to
    // be there for the click.
    c.set(app());
    ASSERT_TRUE(f_.click("offer.accept:0"));
    EXPECT_EQ(app().notices, std::vector<std::string>{c.notice});
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"o1"});
    EXPECT_TRUE(offer_requests().empty());
    // The application is shared by the cases, so each obstacle is removed again. Otherwise the
    // second case would still meet the connected transfer.
    app().transfer.with([](SessionStatus& s) { s.state = SESSION_IDLE; });
    app().session_target.reset();
  }
}

TEST_F(Offers, AcceptWithoutASaveFolderAsksForOneAndACancelLeavesTheOffer) {
  // Printing nothing and exiting with 1 is how zenity reports a cancelled dialog. The stub has to
  // be on PATH before the click that opens the chooser.
  StubChooser cancel("", 1);
  app().save_dir.clear();
  arrive(offer_event("o1", "ann", {"a.txt"}));
  app().incoming_offers.clear();
  app().tag_view.offer_popups.clear();
  receive_page();
  ASSERT_TRUE(f_.click("offer.accept:0"));
  // While the dialog is open the offer is parked here. The wait below ends when the chooser's
  // answer has emptied it, whether or not a folder was chosen.
  ASSERT_TRUE(app().offer_awaiting_folder.has_value());
  ASSERT_TRUE(frames_until([&] { return !app().offer_awaiting_folder; }));
  EXPECT_EQ(app().save_dir, "");
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"o1"});
  EXPECT_TRUE(offer_requests().empty());
}

TEST_F(Offers, AcceptFromTheCardLeavesTheListAtOnceAndAsksTheHub) {
  arrive(offer_event("o1", "ann", {"a.txt"}));
  app().incoming_offers.clear();
  app().tag_view.offer_popups.clear();
  receive_page();
  ASSERT_TRUE(f_.click("offer.accept:0"));
  EXPECT_TRUE(pending_ids().empty()) << "gone from the card at once";
  ASSERT_TRUE(frames_until([&] { return !offer_requests().empty(); }));
  // The stub's 409 does not matter here. The test ends once the request has been seen, without
  // looking at what the refusal does to the list.
  EXPECT_EQ(offer_requests(), std::vector<std::string>{"POST /tag/offers/o1/accept"});
}

TEST_F(Offers, AcceptInTheWindowAsksTheHubWithTheBoxsChoice) {
  for (const bool tick : {false, true}) {
    SCOPED_TRACE(tick);
    // Each pass needs its own id, since the stub keeps counting requests and the wait below
    // expects exactly one for the path.
    const std::string id = tick ? "o2" : "o1";
    arrive(offer_event(id, "ann", {"a.txt"}));
    window_settles();
    ASSERT_TRUE(app().items.find("offer.accept"));
    ASSERT_FALSE(app().add_trusted) << "not a contact";
    if (tick) {
      ASSERT_TRUE(f_.click("contacts.add_trusted"));
    }
    ASSERT_TRUE(f_.click("offer.accept"));
    EXPECT_TRUE(window_ids().empty());
    EXPECT_TRUE(pending_ids().empty());
    const std::string path = "/tag/offers/" + id + "/accept";
    ASSERT_TRUE(frames_until([&] { return stub_.count(path) == 1; }));
    for (const StubRequest& r : stub_.requests()) {
      if (r.path == path) {
        // The box's state travels in the request body, and an unticked box is sent as an explicit
        // false rather than left out.
        EXPECT_EQ(r.body, tick ? R"({"alsoTrust":true})" : R"({"alsoTrust":false})");
      }
    }
  }
}

// The last field of the target tells the directions apart: true for an offer the user accepted,
// false for the user's own. The same person and offer id with false must not invite the user to
// press Receive.
TEST_F(Offers, TheReadyNoticeShowsForAnIncomingTargetWhileNothingRuns) {
  receive_page();
  EXPECT_FALSE(app().items.has_text("Ready to receive from @ann \xE2\x80\x94 press Receive to start."));
  app().session_target = SessionTarget{"t#in", "ann", "o1", true};
  f_.run_frame();
  EXPECT_TRUE(app().items.has_text("Ready to receive from @ann \xE2\x80\x94 press Receive to start."));
  app().session_target = SessionTarget{"t#out", "ann", "o1", false};
  f_.run_frame();
  EXPECT_FALSE(app().items.has_text("Ready to receive from @ann \xE2\x80\x94 press Receive to start."));
}

TEST_F(Offers, DeclineLeavesBothListsAtOnceAndARefusalBringsItBackWithItsNotice) {
  answer_with(500);
  arrive(offer_event("o1", "ann", {"a.txt"}));
  arrive(offer_event("o2", "bob", {"b.txt"}));
  receive_page();
  ASSERT_EQ(window_ids(), (std::vector<std::string>{"o1", "o2"}));
  // Both later: the window closes and the card lists both.
  f_.press(GLFW_KEY_ESCAPE);
  // One press puts off one offer and the next then takes its place in the window. Two offers
  // therefore need two presses, with frames between them for the window to settle.
  f_.settle();
  f_.press(GLFW_KEY_ESCAPE);
  f_.settle();
  ASSERT_TRUE(window_ids().empty());
  ASSERT_TRUE(f_.click("offer.decline:1"));
  // Index 1 is the second row, o2, and it leaves the list before the hub has answered.
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"o1"});
  ASSERT_TRUE(frames_until([&] { return noticed("Couldn't decline the offer from @bob: "); }));
  EXPECT_EQ(offer_requests(), std::vector<std::string>{"POST /tag/offers/o2/decline"});
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"o1", "o2"})) << "back on the Receive page";
  // A decline from the window the hub takes: gone from both lists for good.
  answer_with(200);
  // Both offers were put off, so the window has nothing to show. The first pending one, o1, is
  // queued again by hand to reach the window's own Decline button.
  app().incoming_offers.push_back(incoming_offer_of(app().tag_view, *pending_offer_events(app().tag_view)[0]));
  window_settles();
  ASSERT_TRUE(f_.click("offer.decline"));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"o2"});
  EXPECT_TRUE(window_ids().empty());
  // The requests add up over the whole test: the refused one for o2 and this one for o1 make two.
  ASSERT_TRUE(frames_until([&] { return offer_requests().size() == 2; }));
  EXPECT_EQ(offer_requests().back(), "POST /tag/offers/o1/decline");
  f_.settle();
  // The extra frames give the reply time to be handled, and a decline the hub took must not bring
  // o1 back.
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"o2"});
}

TEST_F(Offers, SendingToAPersonOffersTheListAndWaitsWithTheOfferTheHubMade) {
  {
    // The catalogue's entries are guarded by this mutex. The enclosing block releases it before
    // the frames and create_tag_offer run.
    std::lock_guard lock(app().send_catalog->entries_mutex);
    app().send_catalog->catalog_entries.push_back(PendingEntry{.key = 1, .name = "a.bin", .rel_path = "a.bin", .size = 10});
    app().send_catalog->catalog_entries.push_back(PendingEntry{.key = 2, .name = "b.bin", .rel_path = "d/b.bin", .size = 32});
  }
  app().send_to_person = true;
  app().tag_enabled = true;
  app().own_tag = "me";
  switch_page(app(), PAGE_SEND);
  create_tag_offer(app());  // nobody chosen yet
  // Without a recipient the call does nothing, so the single request counted further down belongs
  // to bob.
  EXPECT_FALSE(app().offer_sending);
  app().target_tag = "bob";
  create_tag_offer(app());
  EXPECT_TRUE(app().offer_sending);
  // The flag set by the call above makes this one return without effect. A second request would
  // show up in the exact comparison below.
  create_tag_offer(app());  // one at a time
  ASSERT_TRUE(frames_until([&] { return app().outgoing_offer.has_value(); }));
  EXPECT_FALSE(app().offer_sending);
  EXPECT_EQ(app().outgoing_offer->id, "out-7");
  EXPECT_EQ(app().outgoing_offer->to, "bob");
  EXPECT_EQ(offer_requests(), std::vector<std::string>{"POST /tag/offers"});
  for (const StubRequest& r : stub_.requests()) {
    if (r.path == "/tag/offers") {
      // The offer carries the plain name, so the entry at d/b.bin is sent as b.bin and its folder
      // is left out. The total is 10 + 32 = 42.
      EXPECT_EQ(r.body, R"({"to":"bob","files":[{"n":"a.bin","s":10},{"n":"b.bin","s":32}],"totalBytes":42})");
    }
  }
  f_.settle();
  EXPECT_TRUE(app().items.has_text("Offer sent to @bob \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6"));
  EXPECT_TRUE(app().items.find("offer.cancel"));
}

TEST_F(Offers, CancelOfferIsAbsentWhileTheRequestIsOnItsWayAndCancelsOnceItArrived) {
  app().send_to_person = true;
  app().tag_enabled = true;
  app().own_tag = "me";
  switch_page(app(), PAGE_SEND);
  // The flag is set by hand and no request is really made, which holds the application in the
  // state between sending and the hub's reply. There is no offer id yet in that state, so there is
  // nothing a cancel could name.
  app().offer_sending = true;
  app().target_tag = "bob";
  f_.settle();
  EXPECT_TRUE(app().items.has_text("Offer sent to @bob \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6"));
  EXPECT_TRUE(app().items.has_text("Keep this window open; the transfer starts as soon as they accept."));
  EXPECT_FALSE(app().items.find("offer.cancel"));
  app().offer_sending = false;
  app().outgoing_offer = records::OutgoingOffer{"out-1", "bob", 10, "pending", std::nullopt, 0};
  f_.run_frame();
  ASSERT_TRUE(f_.click("offer.cancel"));
  // The offer disappears with the click, before the hub has confirmed the cancel.
  EXPECT_FALSE(app().outgoing_offer.has_value());
  ASSERT_TRUE(frames_until([&] { return !offer_requests().empty(); }));
  EXPECT_EQ(offer_requests(), std::vector<std::string>{"POST /tag/offers/out-1/cancel"});
}

TEST_F(Offers, ARefusedCancelPutsTheOfferBackWithItsNotice) {
  // Set before the click so that the cancel meets the failing hub. The offer first vanishes as for
  // a successful cancel, and the reply then restores it under the same id.
  answer_with(500);
  open_view(app(), &GuiApp::show_activity);
  app().outgoing_offer = records::OutgoingOffer{"out-1", "bob", 10, "pending", std::nullopt, 0};
  f_.settle();
  EXPECT_TRUE(app().items.has_text("Offer sent to @bob \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6"));
  EXPECT_FALSE(app().items.has_text("No transfer activity")) << "the offer card hides the empty state";
  ASSERT_TRUE(f_.click("offer.cancel"));
  EXPECT_FALSE(app().outgoing_offer.has_value());
  ASSERT_TRUE(frames_until([&] { return noticed("Couldn't cancel the offer to @bob: "); }));
  ASSERT_TRUE(app().outgoing_offer.has_value());
  EXPECT_EQ(app().outgoing_offer->id, "out-1");
  EXPECT_EQ(offer_requests(), std::vector<std::string>{"POST /tag/offers/out-1/cancel"});
}

// The send-to-person field of the Send page.
class OfferTarget : public Offers {
 protected:
  // The field is drawn on the Send page when sending to a person is on and the user has a tag of
  // their own. The last check stops a test early if the field is missing, instead of letting later
  // clicks fail for an unclear reason.
  void SetUp() override {
    Offers::SetUp();
    app().send_to_person = true;
    app().tag_enabled = true;
    app().own_tag = "me";
    switch_page(app(), PAGE_SEND);
    f_.settle();
    ASSERT_TRUE(app().items.find("offer.tag_input"));
  }
  bool popup() { return app().items.find("offer.tag_popup") != nullptr; }
  const std::string note = "Not one of your contacts yet.";
};

TEST_F(OfferTarget, WithNothingToListThePopupStaysClosedUntilOneCharacterIsTyped) {
  EXPECT_FALSE(popup());
  ASSERT_TRUE(f_.click("offer.tag_input"));
  f_.settle();
  EXPECT_FALSE(popup()) << "focused, but nothing to list";
  f_.type("@");
  f_.settle();
  EXPECT_FALSE(popup()) << "an at-sign alone is no query";
  f_.type("a");
  f_.settle();
  EXPECT_TRUE(popup());
  // The field keeps the at-sign as typed. It is dropped when the query is formed, so "@a" searches
  // for "a" while "@" alone searches for nothing.
  EXPECT_EQ(app().tag_input, "@a");
}

TEST_F(OfferTarget, AChosenHandleNotAContactGetsTheNoteAndAnyEditForgetsIt) {
  app().tag_view.contacts = {ContactEntry{.tag = "bob", .state = CONTACT_TRUSTED}};
  // The contact is "bob", and the comparison is byte for byte, so the capital letter alone makes
  // this handle a stranger.
  app().tag_input = "Bob";
  app().target_tag = "Bob";
  f_.settle();
  EXPECT_TRUE(app().items.has_text(note));
  app().target_tag = "bob";
  f_.run_frame();
  EXPECT_FALSE(app().items.has_text(note));
  EXPECT_FALSE(popup()) << "chosen and not focused";
  // An edit forgets the recipient at once and the suggestions come back.
  ASSERT_TRUE(f_.click("offer.tag_input"));
  f_.type("x");
  f_.settle();
  // Typing one character is enough to clear the choice, so an offer cannot go to the earlier
  // recipient while the field shows a different text.
  EXPECT_FALSE(app().target_tag.has_value());
  EXPECT_FALSE(app().items.has_text(note));
  EXPECT_TRUE(popup());
}

TEST_F(OfferTarget, ThePopupListsTheContactsForTheLoweredQueryAndAPickChoosesOne) {
  app().tag_view.contacts = {ContactEntry{.tag = "alice", .state = CONTACT_TRUSTED},
                             ContactEntry{.tag = "bob", .state = CONTACT_TRUSTED}};
  // The query becomes "alice". Nobody is chosen yet, so the popup opens without the field being
  // clicked.
  app().tag_input = "@@Alice";
  f_.settle();
  ASSERT_TRUE(popup()) << "nothing chosen yet";
  EXPECT_TRUE(app().items.has_text("Trusted contacts"));
  EXPECT_TRUE(app().items.find("contacts.pick.alice"));
  EXPECT_FALSE(app().items.find("contacts.pick.bob")) << "the query is alice";
  ASSERT_TRUE(f_.click("contacts.pick.alice"));
  f_.settle();
  EXPECT_EQ(app().target_tag, "alice");
  // Picking fills in the recipient, and the popup closes because someone is now chosen and the
  // field is no longer focused.
  EXPECT_FALSE(popup());
}

TEST_F(Offers, TheActivityPageListsAtMostFiveUnseenPackagesBesideTheWaitingOfferAndRequestFilesOpensRequests) {
  for (int i = 0; i < 7; ++i) {
    records::Package p;
    p.id = "pk" + std::to_string(i);
    p.status = records::PackageStatus::Complete;
    p.package_name = "Package " + std::to_string(i);
    p.files = 1;
    app().requests.packages.push_back(std::move(p));
    // Leaves six unseen packages: 0, 1, 3, 4, 5 and 6. The page takes the first five in list
    // order, so 6 is cut off by the limit and 2 is missing because it was seen.
    if (i != 2) app().requests.new_package_ids.push_back("pk" + std::to_string(i));  // pk2 seen
  }
  // An offer waiting beside them hides only the empty state.
  app().outgoing_offer = records::OutgoingOffer{"out-1", "bob", 10, "delivered", std::nullopt, 0};
  open_view(app(), &GuiApp::show_activity);
  f_.settle();
  EXPECT_TRUE(app().items.has_text("Received packages"));
  EXPECT_TRUE(app().items.has_text("Offer sent to @bob \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6"));
  EXPECT_FALSE(app().items.has_text("No transfer activity"));
  int rows = 0;
  // Package rows are recognised by the dash before the name, so the card's heading and the offer
  // line are not counted.
  for (const std::string& t : app().items.texts())
    if (t.find(" \xE2\x80\x94 Package ") != std::string::npos) ++rows;
  EXPECT_EQ(rows, 5);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_NE(std::ranges::find_if(app().items.texts(), [&](const std::string& t) {
                                              return t.ends_with("Package " + std::to_string(i));
                                            }), app().items.texts().end()) << i;
  ASSERT_TRUE(f_.click("request.title:activity"));
  // The button has to do two things: change the page and close the activity view, which would
  // otherwise still cover it.
  EXPECT_EQ(app().page, PAGE_REQUESTS);
  EXPECT_FALSE(app().show_activity);
  // Seen, and the offer answered, they leave the page.
  app().requests.new_package_ids.clear();
  app().outgoing_offer.reset();
  // The click above closed the view, so it has to be opened again before its empty state can be
  // checked.
  open_view(app(), &GuiApp::show_activity);
  f_.settle();
  EXPECT_TRUE(app().items.has_text("No transfer activity"));
}

}  // namespace
}  // namespace quarn::gui
