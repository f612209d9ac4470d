// The contacts page's top level on headless frames: the gates in their order as sign-in, the handle
// and the hub's capabilities arrive, the claim gate's button, the snapshot's size text, the delete
// confirmation's outcomes and the actions the page carries out itself.

#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/core.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/format/format.hpp"
#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/tag_events.hpp"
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
using testing::GuiFrames;

// Runs the page's code inside a headless app whose signal address points at a local stub that
// answers 200 with an empty JSON list. Tests write the app's state directly, draw frames with
// page(), and then read the items, texts and notices those frames left behind. Work that finishes
// off the frame needs frames drawn until its result is taken, so those tests loop on page() before
// they look. Requests counted by the stub show what was, or was not, sent to the hub.
class ContactsPage : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the stub's port is known here. The token
  // coroutine returns at once, so a request needs no real sign-in.
  ContactsPage() {
    app().tag_view.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
    app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", stub_.port());
  }
  // The stub is checked here and not in the constructor because a gtest ASSERT returns from its
  // function, which a constructor does not allow.
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }

  GuiApp& app() { return f_.app(); }
  // The same account id goes into both the sign-in state and the tag view. No handle is set, so a
  // page drawn after this alone stops at the claim gate.
  void sign_in() {
    app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
    app().tag_view.account = "gui-sub";
  }
  void page() {
    f_.run_frame_with([](GuiApp& a, Frame& fr) {
      // Items gathered by the frame before are dropped first, so shows() and find() answer for the
      // newest frame only. Without this, a button of a gate already left would still be found.
      a.items.clear();
      take_scan_reports(a);  // the frame's start
      take_chat_offer_files(a);
      handle_tag_events(a, fr);
      // Position and size apply to the next Begin, so both are set ahead of it; fixed values keep
      // the layout the same in each frame.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 700));
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_chat_gate(a);
      ImGui::End();
    });
  }
  bool shows(std::string_view text) { return app().items.has_text(text); }

  // Declared before f_, so it is destroyed after it: the app goes away while the server it talks
  // to still exists.
  HttpStub stub_{[](const StubRequest&) { return StubResponse{200, "[]"}; }};
  GuiFrames f_;
};

// Checks the decision alone, without drawing: sign-in comes before the handle, and the handle
// before the capabilities.
TEST_F(ContactsPage, TheGateFollowsSignInHandleAndCapabilities) {
  struct Case {
    bool signed_in;
    bool has_tag;
    std::optional<std::vector<std::string>> caps;
    ChatGate gate;
  };
  using Caps = std::vector<std::string>;
  // Capabilities not yet known (nullopt) let the body through, while a known list must hold "chat"
  // exactly: an empty list, or one with "Chat", gives Unsupported. The first row has a handle and
  // chat support and still gets SignIn.
  const std::vector<Case> cases = {
      {false, true, Caps{"chat"}, ChatGate::SignIn},    {true, false, Caps{"chat"}, ChatGate::Claim},
      {true, true, std::nullopt, ChatGate::Body},       {true, true, Caps{"tag", "chat"}, ChatGate::Body},
      {true, true, Caps{"tag"}, ChatGate::Unsupported}, {true, true, Caps{"Chat"}, ChatGate::Unsupported},
      {true, true, Caps{}, ChatGate::Unsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_gate(c.signed_in, c.has_tag, chat_support(c.caps)), c.gate);
}

TEST_F(ContactsPage, ThePageMovesFromSignInToClaimToBody) {
  page();
  EXPECT_TRUE(shows("Sign in to use contacts and chat."));
  ASSERT_TRUE(app().items.find("settings.sign_in"));

  sign_in();
  page();
  EXPECT_TRUE(shows("Choose your @tag first \xE2\x80\x94 contacts and chat are tied to it."));
  EXPECT_FALSE(app().items.find("settings.sign_in"));
  // The click is carried out over drawn frames, so the page is handed in as the callback.
  ASSERT_TRUE(f_.click("tag.claim_cta", [&] { page(); }));
  EXPECT_TRUE(app().tag_view.claim_dialog_requested);
  // A hub without the tag service never gives a handle: the claim gate stays.
  app().tag_view.tag_unsupported = true;
  page();
  EXPECT_TRUE(app().items.find("tag.claim_cta"));
  app().tag_view.tag_unsupported = false;

  app().tag_view.my_tag = "gui";
  page();
  EXPECT_TRUE(app().items.find("chat.add_input"));
  EXPECT_FALSE(app().items.find("tag.claim_cta"));

  // The handle is still set here, so the change of gate comes from the capability list alone.
  app().tag_view.hub_caps = std::vector<std::string>{"tag"};
  page();
  EXPECT_TRUE(shows("This server does not support chat."));
  EXPECT_FALSE(app().items.find("chat.add_input"));
  EXPECT_EQ(app().items.items().size(), 0u) << "no button";
}

// The offer card writes its size in decimal units whatever the window's storage units are.
TEST_F(ContactsPage, TheOfferSizeTextDividesUpToFourTimes) {
  // The unit is chosen before rounding: 999999 / 1000 = 999.999 is below 1000, so it stays in KB
  // and prints as 1000.0. TB is the last unit, reached after four divisions, so 5000000000000000
  // gives 5000.0 TB and is not divided again.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1.0 KB"},          {1'500'000, "1.5 MB"},
      {999'999, "1000.0 KB"}, {2'000'000'000'000, "2.0 TB"}, {5'000'000'000'000'000, "5000.0 TB"},
  };
  app().chat.selected_chat = "bob";
  // Binary units would give a different text, 1500000 / 1024 / 1024 being about 1.4, so a card
  // that followed this setting would fail the table.
  set_storage_units(StorageUnits::Binary);
  for (const auto& [bytes, text] : cases) {
    app().outgoing_offer = records::OutgoingOffer{.id = "out", .to = "bob", .total_bytes = bytes};
    const ChatView v = chat_view_of(app(), true);
    ASSERT_TRUE(v.outgoing);
    EXPECT_EQ(v.outgoing->size_text, text) << bytes;
  }
  // The units are set through a free function and not on the fixture's app, so the setting would
  // otherwise outlast this test.
  set_storage_units(StorageUnits::Decimal);
}

TEST_F(ContactsPage, TheSnapshotTakesTheSelectedChatsOffersAndOutgoingOffer) {
  sign_in();
  // Only o1 and o3 fit: r comes from bob but is a contact request, and o2 is an offer from someone
  // else. The two kept stay in inbox order.
  app().tag_view.inbox = {TagEvent{.kind = "offer", .id = "o1", .from = "bob"},
                          TagEvent{.kind = "contactRequest", .id = "r", .from = "bob"},
                          TagEvent{.kind = "offer", .id = "o2", .from = "cy"},
                          TagEvent{.kind = "offer", .id = "o3", .from = "bob"}};
  app().outgoing_offer = records::OutgoingOffer{.id = "out", .to = "bob", .total_bytes = 1000, .state = "accepted"};
  EXPECT_TRUE(chat_view_of(app(), true).offers.empty());
  app().chat.selected_chat = "bob";
  const ChatView v = chat_view_of(app(), true);
  ASSERT_EQ(v.offers.size(), 2u);
  EXPECT_EQ(v.offers[0].id, "o1");
  EXPECT_EQ(v.offers[1].id, "o3");
  ASSERT_TRUE(v.outgoing);
  EXPECT_EQ(v.outgoing->size_text, "1.0 KB");
  EXPECT_TRUE(v.outgoing->accepted);
  EXPECT_EQ(v.chat_support, 2);
  // "bo" is a prefix of "bob", so this fails if the peer is matched by anything looser than the
  // whole handle.
  app().chat.selected_chat = "bo";
  EXPECT_FALSE(chat_view_of(app(), true).outgoing);
}

TEST_F(ContactsPage, ACancelClearsTheOutgoingOfferOnlyForItsId) {
  app().outgoing_offer = records::OutgoingOffer{.id = "out", .to = "bob"};
  // "ou" is a prefix of the waiting offer's id "out" and must leave it in place.
  ChatActions other{chat_action::CancelOffer{"ou"}};
  run_chat_actions(app(), other);
  EXPECT_TRUE(app().outgoing_offer);
  ChatActions same{chat_action::CancelOffer{"out"}};
  run_chat_actions(app(), same);
  EXPECT_FALSE(app().outgoing_offer);
  // Two actions in one run: both take effect, and opening the activity view also turns the
  // contacts view off.
  ChatActions views{chat_action::OpenClaim{}, chat_action::OpenActivity{}};
  app().show_contacts = true;
  run_chat_actions(app(), views);
  EXPECT_TRUE(app().tag_view.claim_dialog_requested);
  EXPECT_TRUE(app().show_activity);
  EXPECT_FALSE(app().show_contacts);
}

// The conversation's Send files: what stops it before the chooser, and the chooser's and the
// scan's ends that make no offer (the offer itself goes out in ContactsHub, at the hub program).
TEST_F(ContactsPage, SendFilesStopsBeforeTheChooserOrEndsWithoutAnOffer) {
  const std::string busy = "A transfer is already running \u2014 accept the offer once it finishes.";
  const std::string pending = "A file offer is already waiting \u2014 cancel it or wait for the answer.";
  struct Case {
    const char* name;
    bool running = false, outgoing = false, creating = false;
    std::optional<std::string> chooser;  // what the stub zenity prints (exit 0), or a cancel (exit 1)
    bool no_zenity = false;
    std::vector<std::string> notices;
    bool chooser_ran = false;
  };
  quarn::testing::TempDir dir{"quarn-chat-files"};
  // The file is never created, so choosing it gives the scan a path it cannot read.
  const std::string gone = dir.path() + "/gone.txt";
  const std::vector<Case> cases = {
      {.name = "a transfer runs", .running = true, .chooser = gone, .notices = {busy}},
      {.name = "an offer waits for its answer", .outgoing = true, .chooser = gone, .notices = {pending}},
      {.name = "an offer is being made", .creating = true, .chooser = gone, .notices = {pending}},
      {.name = "the chooser is cancelled", .chooser_ran = true},
      {.name = "no chooser installed", .no_zenity = true, .notices = {"file chooser not available (install zenity)"}},
      {.name = "nothing chosen can be read",
       .chooser = gone,
       .notices = {"Couldn't add " + gone, "None of the chosen files can be read."},
       .chooser_ran = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir.path() + "/zenity";
    // The stub script leaves this marker when it runs. One left by an earlier case would count as
    // a run in this one.
    std::remove((dir.path() + "/ran").c_str());
    std::ofstream(script) << "#!/bin/sh\ntouch '" << dir.path() << "/ran'\n"
                          << (c.chooser ? "printf '%s' '" + *c.chooser + "'\nexit 0\n" : std::string("exit 1\n"));
    ::chmod(script.c_str(), 0755);
    // The stub's directory comes first, so it is found ahead of an installed zenity, and the
    // system directories stay for the script's touch. With a directory that does not exist, no
    // chooser is found at all.
    quarn::testing::ProcessEnv path("PATH", c.no_zenity ? "/nonexistent" : (dir.path() + ":/usr/bin:/bin").c_str());
    // All cases share one app, so notices, transfer state, outgoing offer and the sending flag are
    // each set afresh.
    app().notices.clear();
    app().transfer.with([&](SessionStatus& st) { st.state = c.running ? SESSION_CONNECTED : SESSION_IDLE; });
    app().outgoing_offer.reset();
    if (c.outgoing) app().outgoing_offer = records::OutgoingOffer{.id = "o1", .to = "bob", .state = "pending"};
    app().offer_sending = c.creating;

    ChatActions send{chat_action::SendFiles{"bob"}};
    run_chat_actions(app(), send);
    ASSERT_TRUE(testing::frames_until_posted(app().repaint, [&] { page(); },
                                             [&] { return !app().chat_files_picker.is_open() && !app().chat_offer_peer; }));
    // Further frames give a late or repeated notice the chance to appear before the count is
    // checked.
    for (int i = 0; i < 2; ++i) page();
    // Notices as listed (the scan's own one by its start: its cause is the system's wording).
    ASSERT_EQ(app().notices.size(), c.notices.size());
    for (std::size_t i = 0; i < c.notices.size(); ++i) EXPECT_TRUE(app().notices[i].starts_with(c.notices[i])) << i;
    // The flag is expected to keep its starting value: still true where another offer was being
    // made, false where this attempt ended by itself.
    EXPECT_EQ(app().offer_sending, c.creating) << "a preparation that ended leaves no offer on its way";
    EXPECT_EQ(std::filesystem::exists(dir.path() + "/ran"), c.chooser_ran);
  }
  EXPECT_EQ(stub_.count("/tag/offers"), 0u);
}

TEST_F(ContactsPage, LocalDeletesKeepTheNewest500) {
  ChatState chat;
  // Fills the list exactly to its limit with m0 to m499, with nothing dropped yet. The next id
  // pushes out the oldest, m0, so m1 becomes the front.
  for (int i = 0; i < 500; ++i) remember_deleted(chat, "bob", "m" + std::to_string(i));
  EXPECT_EQ(chat.chat_prefs["bob"].deleted.size(), 500u);
  remember_deleted(chat, "bob", "new");
  const auto& deleted = chat.chat_prefs["bob"].deleted;
  ASSERT_EQ(deleted.size(), 500u);
  EXPECT_EQ(deleted.front(), "m1");
  EXPECT_EQ(deleted.back(), "new");
}

class ContactsDelete : public ContactsPage {
 protected:
  void SetUp() override {
    ContactsPage::SetUp();
    sign_in();
    app().tag_view.my_tag = "gui";
    // Two messages, so a delete that took the wrong one, or both, shows up in ids().
    app().chat.conversations["bob"].messages = {ChatLine{.id = "keep"}, ChatLine{.id = "gone"}};
  }
  // The confirmation opened and laid out (a window sized to its content is measured in its first
  // frame and shown from the second).
  void pending(bool for_peer) {
    app().chat.pending_delete = PendingDelete{"bob", "gone", 1, for_peer};
    page();
    page();
  }
  // Joins the ids in order with a comma after each one, so both messages read "keep,gone,".
  std::string ids() {
    std::string out;
    for (const ChatLine& m : app().chat.conversations["bob"].messages) out += m.id + ",";
    return out;
  }
};

TEST_F(ContactsDelete, EscapeClosesWithoutDeleting) {
  pending(false);
  EXPECT_TRUE(shows("Do you want to delete this message?"));
  ASSERT_TRUE(app().items.find("chat.delete_message"));
  f_.press(256);  // GLFW_KEY_ESCAPE
  page();
  EXPECT_FALSE(app().chat.pending_delete);
  EXPECT_EQ(ids(), "keep,gone,");
  EXPECT_TRUE(app().chat.chat_prefs["bob"].deleted.empty());
}

TEST_F(ContactsDelete, DeleteHereRemovesTheBubbleAndRemembersTheId) {
  pending(false);
  bool gone_after_click = false;
  ASSERT_TRUE(f_.click("chat.delete_message", [&] {
    page();
    // Looks for one frame during the click in which the confirmation is closed and the bubble is
    // already gone, with no wait for an answer from the hub.
    if (!app().chat.pending_delete && ids() == "keep,") gone_after_click = true;
  }));
  EXPECT_TRUE(gone_after_click);
  EXPECT_EQ(app().chat.chat_prefs["bob"].deleted, std::vector<std::string>{"gone"});
  // A delete on this side only is remembered in the chat's preferences and sends no request.
  EXPECT_EQ(stub_.count("/tag/messages/gone/delete"), 0u);
}

TEST_F(ContactsDelete, TheBoxNamesAnOutsideHandleWithItsEscapes) {
  const struct {
    // U+202E turns the direction of the text after it, so the raw handle could be displayed as if
    // it ended in "png". The label spells the character out, while the pending delete keeps the
    // handle unchanged.
    std::string peer, label;
  } cases[] = {{"bob\u202egnp.exe", "Also delete for @bob\\u{202e}gnp.exe"}, {"bob", "Also delete for @bob"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app().chat.pending_delete = PendingDelete{c.peer, "gone", 1, false};
    page();
    page();
    ASSERT_TRUE(app().items.find("chat.delete_for_peer"));
    EXPECT_EQ(app().items.find("chat.delete_for_peer")->label, c.label);
    EXPECT_EQ(app().chat.pending_delete->peer, c.peer);
  }
}

TEST_F(ContactsDelete, DeleteForBothSendsOneDeleteJob) {
  pending(true);
  ASSERT_TRUE(app().items.find("chat.delete_for_peer"));
  EXPECT_EQ(app().items.find("chat.delete_for_peer")->label, "Also delete for @bob");
  ASSERT_TRUE(f_.click("chat.delete_message", [&] { page(); }));
  // The bubble goes with the click, before the request is awaited below. The id is not added to
  // the locally deleted list, unlike in a delete on this side only.
  EXPECT_EQ(ids(), "keep,");
  EXPECT_TRUE(app().chat.chat_prefs["bob"].deleted.empty());
  ASSERT_TRUE(testing::frames_until_posted(app().repaint, [&] { page(); },
                                           [&] { return stub_.count("/tag/messages/gone/delete") == 1; }));
  // More frames after the first request, so a job started again by a later frame would raise the
  // count above one.
  for (int i = 0; i < 3; ++i) page();
  EXPECT_EQ(stub_.count("/tag/messages/gone/delete"), 1u);
}

}  // namespace
}  // namespace quarn::gui
