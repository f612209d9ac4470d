// Offers between people against the hub program with PostgreSQL behind its tag service: @cli's
// offers are made by the real `quarn tag send` program, which waits for the answer, and @gui is
// whole headless frames of the application.
// - Four offers of one to four files show in the offer window one after the other (one file named
//   with its size, two and three listed, four folded under "4 file(s)"); Escape puts each off and
//   the Receive page lists them in order, in short. Each Decline there ends its `quarn tag send`
//   with "@gui declined the offer"; a Decline that cannot reach the hub brings the offer back with
//   its notice.
// - An offer from a person whose contact request waits: the window's box starts ticked and the
//   sender is warned in the window and on the card; a refused accept (a transfer connected, the own
//   accepted offer waiting, no save folder and the folder chooser closed) leaves the offer open at
//   the hub and its sender waiting.
// - An accept on the card carries the contact rule: a pending contact's offer accepted there makes
//   the two trusted contacts at the hub (their command line says so), and the receive starts.
// - The own offer to @cli waits on the activity page, whose Cancel offer ends it at the hub.
#include <sys/stat.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gui/app/notices.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/tags/tests/people_hub_window.hpp"
#include "gui/transfer/session_updates.hpp"
#include "tag/operations.hpp"

namespace quarn::gui {
namespace offers_hub_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Sending = std::future<quarn::testing::CommandResult>;

const std::string WARNING = "This sender is not a trusted contact. Accept only if you know who this is.";

class OffersHub : public testing::PeopleHubWindow {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(files_);
  }
  void TearDown() override {
    // A session still running ends before the runtime goes.
    if (frames_ && app().transfer_task && transfer_active(app())) {
      const std::shared_ptr<jobs::JobHandle> job = app().transfer_task;
      disconnect_session(app());
      const auto until = std::chrono::steady_clock::now() + 60s;
      const auto ended_job = [&] {
        const jobs::JobState state = job->status().state;
        return state == jobs::JobState::Cancelled || state == jobs::JobState::Succeeded || state == jobs::JobState::Failed;
      };
      while (!ended_job() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(ended_job()) << "the session did not end";
    }
    // The hub gone, every `quarn tag send` still waiting ends at once.
    hub_.reset();
    sends_.clear();
    PeopleHubWindow::TearDown();
  }

  // The window signed in as @gui and @cli's command line signed in by itself; `contacts`: each the
  // other's contact, else only @cli's request to @gui waits.
  void start(bool contacts) {
    if (contacts) {
      ASSERT_NO_FATAL_FAILURE(claim_gui_and_cli_as_contacts());
    } else {
      ASSERT_NO_FATAL_FAILURE(claim_handles({"gui", "cli"}));
      ASSERT_TRUE(run(tag::request_contact(as("cli-sub"), "gui")));
    }
    ASSERT_NO_FATAL_FAILURE(sign_in_cli());
    open_window([](GuiApp&, Frame&) {});
    app().security_level = SecurityProfile::Standard;
    app().show_start = false;
    app().save_dir = dir_.path();
    ASSERT_TRUE(app_frames_until([&] { return app().tag_view.subscribed && app().own_tag == std::optional<std::string>("gui"); }))
        << "subscribed " << app().tag_view.subscribed;
  }

  // Files of these names and contents in a folder of their own; their paths.
  std::vector<std::string> files(const std::vector<std::pair<std::string, std::string>>& named) {
    const fs::path folder = files_ / std::to_string(folders_++);
    fs::create_directories(folder);
    std::vector<std::string> out;
    for (const auto& [name, bytes] : named) {
      std::ofstream(folder / name, std::ios::binary) << bytes;
      out.push_back((folder / name).string());
    }
    return out;
  }
  // `quarn --yes tag send gui <paths>` running beside the frames; it ends once the offer is answered.
  Sending& send_to_gui(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"--yes", "tag", "--signal", cli_->signal_url, "send", "gui"};
    args.insert(args.end(), paths.begin(), paths.end());
    sends_.push_back(std::async(std::launch::async, [cli = &*cli_, args] { return cli->run(args, 240s); }));
    return sends_.back();
  }
  static bool ended(const Sending& f) { return f.wait_for(0s) == std::future_status::ready; }

  std::vector<std::string> window_ids() {
    std::vector<std::string> ids;
    for (const records::IncomingOffer& o : app().incoming_offers) ids.push_back(o.id);
    return ids;
  }
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const TagEvent* e : pending_offer_events(app().tag_view)) ids.push_back(e->id);
    return ids;
  }
  // The offers the hub lists as coming to @gui.
  std::vector<std::string> open_at_hub() {
    auto listed = run(tag::list_tag_offers(as("gui-sub")));
    EXPECT_TRUE(listed) << listed.error().display();
    std::vector<std::string> ids;
    if (listed)
      for (const auto& o : listed->incoming) ids.push_back(o.id);
    return ids;
  }
  bool noticed(std::string_view start) {
    return std::ranges::any_of(app().notices, [&](const std::string& n) { return n.starts_with(start); });
  }
  // Frames until the window shows the offer whose body is `body`, then until it has taken its size.
  ::testing::AssertionResult window_shows(const std::string& body, const Sending& sending) {
    if (!app_frames_until([&] { return app().items.has_text(body) || ended(sending); }))
      return ::testing::AssertionFailure() << "no window with " << body << "; notices "
                                           << ::testing::PrintToString(app().notices);
    if (ended(sending)) return ::testing::AssertionFailure() << "the send ended first";
    // The window reads the contact list when it opens; its rule stands once the list is in.
    if (!app_frames_until([&] { return app().tag_view.contacts_refreshed_at && !app().tag_view.contacts_refreshing; }))
      return ::testing::AssertionFailure() << "the contact list was not read";
    frames_->settle();
    return ::testing::AssertionSuccess();
  }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  quarn::testing::TempDir dir_{"quarn-offers-hub"};
  fs::path files_ = fs::path(dir_.path()) / "files";
  int folders_ = 0;
  std::deque<Sending> sends_;  // a deque: a send's reference outlives the next one's start
};

TEST_F(OffersHub, OffersOfTheCommandLineShowOneByOneWaitOnTheReceivePageAndEachDeclineEndsItsSend) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  switch_page(app(), PAGE_SEND);
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string body;
    std::vector<std::string> listed;  // the window's file lines
    std::string summary;              // the Receive page's
  };
  const Case cases[] = {
      {{{"one.txt", "hello"}}, "@cli wants to send you “one.txt” (5 B).", {}, "one.txt"},
      {{{"a.txt", "a"}, {"b.txt", "bb"}},
       "@cli wants to send you 2 files (3 B).",
       {"• a.txt  (1 B)", "• b.txt  (2 B)"},
       "a.txt, b.txt"},
      {{{"a.txt", "a"}, {"b.txt", "bb"}, {"c.txt", "ccc"}},
       "@cli wants to send you 3 files (6 B).",
       {"• a.txt  (1 B)", "• b.txt  (2 B)", "• c.txt  (3 B)"},
       "a.txt, b.txt +1"},
      {{{"a.txt", "a"}, {"b.txt", "bb"}, {"c.txt", "ccc"}, {"d.txt", "dddd"}},
       "@cli wants to send you 4 files (10 B).",
       {},
       "a.txt, b.txt +2"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Sending& sending = send_to_gui(files(c.files));
    ASSERT_TRUE(window_shows(c.body, sending));
    ASSERT_EQ(window_ids().size(), 1u);
    ids.push_back(window_ids()[0]);
    for (const std::string& line : c.listed) EXPECT_TRUE(app().items.has_text(line)) << line;
    EXPECT_FALSE(app().items.has_text("⚠ " + WARNING)) << "a trusted contact";
    EXPECT_TRUE(app().add_trusted) << "a contact";
    if (c.files.size() == 1) {
      EXPECT_FALSE(app().items.has_text("• one.txt  (5 B)"));
    }
    if (c.files.size() > 3) {
      // Folded under its count until opened.
      const KitItem* header = app().items.find("offer.files");
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->label, "4 file(s)");
      EXPECT_FALSE(app().items.has_text("• a.txt  (1 B)"));
      ASSERT_TRUE(frames_->click("offer.files"));
      frames_->run_frame();
      for (const char* line : {"• a.txt  (1 B)", "• b.txt  (2 B)", "• c.txt  (3 B)", "• d.txt  (4 B)"})
        EXPECT_TRUE(app().items.has_text(line)) << line;
    } else {
      EXPECT_FALSE(app().items.find("offer.files"));
    }
    // Escape is Later: the window closes and the offer stays open.
    frames_->press(GLFW_KEY_ESCAPE);
    ASSERT_TRUE(app_frames_until([&] { return window_ids().empty() && !app().items.find("offer.later"); }));
    EXPECT_FALSE(ended(sending));
  }
  EXPECT_EQ(pending_ids(), ids);
  EXPECT_EQ(open_at_hub().size(), 4u);

  // The Receive page lists the four in order, in short, none warned.
  switch_page(app(), PAGE_RECEIVE);
  frames_->settle();
  EXPECT_TRUE(app().items.has_text("4 pending file offer(s)"));
  float last_top = -1;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const KitItem* accept = app().items.find("offer.accept:" + std::to_string(i));
    ASSERT_NE(accept, nullptr);
    EXPECT_GT(accept->rect.y, last_top);
    last_top = accept->rect.y;
    EXPECT_TRUE(app().items.has_text(cases[i].summary)) << cases[i].summary;
  }
  EXPECT_TRUE(app().items.has_text("@cli"));
  EXPECT_FALSE(app().items.has_text(WARNING));
  EXPECT_FALSE(app().items.find("offer.accept")) << "the window stays closed";

  // Each Decline leaves both lists at once, and its sender hears of it.
  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(ids[n]);
    ASSERT_TRUE(frames_->click("offer.decline:0"));
    EXPECT_EQ(pending_ids(), std::vector<std::string>(ids.begin() + static_cast<long>(n) + 1, ids.end()));
    EXPECT_TRUE(window_ids().empty());
    ASSERT_TRUE(app_frames_until([&] { return ended(sends_[n]); }, 180s));
    const quarn::testing::CommandResult sent = sends_[n].get();
    EXPECT_NE(sent.exit_code, 0) << sent.output;
    EXPECT_NE(sent.output.find("@gui declined the offer"), std::string::npos) << sent.output;
    const std::vector<std::string> open = open_at_hub();
    EXPECT_EQ(std::ranges::count(open, ids[n]), 0);
  }
  frames_->run_frame();
  EXPECT_TRUE(app().items.has_text("1 pending file offer(s)"));
  EXPECT_TRUE(app().items.has_text("a.txt, b.txt +2"));
  EXPECT_FALSE(noticed("Couldn't decline"));

  // A Decline the hub does not hear: the offer goes at once and comes back with the notice.
  hub_.reset();
  ASSERT_TRUE(app_frames_until([&] { return !app().tag_view.subscribed; }));
  ASSERT_TRUE(frames_->click("offer.decline:0"));
  EXPECT_TRUE(pending_ids().empty());
  ASSERT_TRUE(app_frames_until([&] { return noticed("Couldn't decline the offer from @cli: "); }))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{ids[3]});
  ASSERT_TRUE(app_frames_until([&] { return app().items.find("offer.decline:0") != nullptr; }));
  EXPECT_TRUE(app().items.has_text("1 pending file offer(s)"));
}

// A zenity first on PATH that closes at once without a choice, as a canceled chooser does.
struct ClosedChooser {
  ClosedChooser() {
    std::ofstream(dir.path() + "/zenity") << "#!/bin/sh\nexit 1\n";
    ::chmod((dir.path() + "/zenity").c_str(), 0755);
  }
  quarn::testing::TempDir dir{"quarn-offers-chooser"};
  quarn::testing::ProcessEnv path{"PATH", (dir.path() + ":/usr/bin:/bin").c_str()};
};

TEST_F(OffersHub, APendingContactIsWarnedWithTheBoxTickedAndRefusedAcceptsLeaveTheOfferOpen) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  Sending& sending = send_to_gui(files({{"report.pdf", std::string(1536, 'r')}}));
  ASSERT_TRUE(window_shows("@cli wants to send you “report.pdf” (1.5 KB).", sending));
  ASSERT_EQ(app().tag_view.contacts.size(), 1u);
  EXPECT_EQ(app().tag_view.contacts[0].tag, "cli");
  EXPECT_EQ(app().tag_view.contacts[0].state, CONTACT_PENDING_IN) << "@cli's request waits";
  EXPECT_TRUE(app().add_trusted) << "a contact, though pending";
  EXPECT_TRUE(app().items.has_text("⚠ " + WARNING));
  // Unticked, the box stays so across frames for this offer.
  ASSERT_TRUE(frames_->click("contacts.add_trusted"));
  frames_->settle();
  EXPECT_FALSE(app().add_trusted);
  frames_->press(GLFW_KEY_ESCAPE);
  ASSERT_TRUE(app_frames_until([&] { return window_ids().empty(); }));
  const std::vector<std::string> ids = pending_ids();
  ASSERT_EQ(ids.size(), 1u);

  switch_page(app(), PAGE_RECEIVE);
  frames_->settle();
  EXPECT_TRUE(app().items.has_text("@cli"));
  EXPECT_TRUE(app().items.has_text("report.pdf"));
  EXPECT_TRUE(app().items.has_text(WARNING)) << "the card warns too";

  struct Case {
    const char* what;
    std::function<void(GuiApp&)> set;
    std::function<void(GuiApp&)> unset;
    std::string notice;  // empty: the folder chooser opens instead
  };
  const Case cases[] = {
      {"a connected transfer", [](GuiApp& a) { a.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; }); },
       [](GuiApp& a) { a.transfer.with([](SessionStatus& s) { s.state = SESSION_IDLE; }); },
       "A transfer is already running \xE2\x80\x94 accept the offer once it finishes."},
      {"the own accepted offer waiting", [](GuiApp& a) { a.session_target = SessionTarget{"t#out", "zed", "out-1", false}; },
       [](GuiApp& a) { a.session_target.reset(); },
       "Your offer to @zed is ready to send \xE2\x80\x94 start or cancel it before accepting an incoming offer."},
      {"no save folder", [](GuiApp& a) { a.save_dir.clear(); }, [this](GuiApp& a) { a.save_dir = dir_.path(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClosedChooser chooser;
    app().notices.clear();
    c.set(app());
    frames_->settle();  // the page as it is now, before the pointer goes to the button
    ASSERT_TRUE(frames_->click("offer.accept:0")) << c.what;
    if (c.notice.empty()) {
      ASSERT_TRUE(app().offer_awaiting_folder.has_value());
      ASSERT_TRUE(app_frames_until([&] { return !app().offer_awaiting_folder; }));
      EXPECT_EQ(app().save_dir, "");
      EXPECT_TRUE(app().notices.empty()) << ::testing::PrintToString(app().notices);
    } else {
      EXPECT_EQ(app().notices, std::vector<std::string>{c.notice});
    }
    c.unset(app());
    frames_->settle();
    EXPECT_EQ(pending_ids(), ids);
    EXPECT_TRUE(app().items.find("offer.accept:0"));
    EXPECT_EQ(open_at_hub(), ids);
    EXPECT_FALSE(ended(sending));
    EXPECT_FALSE(transfer_active(app()));
  }

  ASSERT_TRUE(frames_->click("offer.decline:0"));
  ASSERT_TRUE(app_frames_until([&] { return ended(sending); }, 180s));
  EXPECT_NE(sending.get().output.find("@gui declined the offer"), std::string::npos);
}

TEST_F(OffersHub, AnAcceptOnTheCardOfAPendingContactsOfferMakesThemTrustedContactsAndTheReceiveStarts) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const quarn::testing::CommandResult before = cli_->tag({"contacts"});
  ASSERT_EQ(before.exit_code, 0) << before.output;
  EXPECT_NE(before.output.find("pending (you asked)"), std::string::npos) << before.output;
  Sending& sending = send_to_gui(files({{"plan.pdf", std::string(4000, 'p')}}));
  ASSERT_TRUE(window_shows("@cli wants to send you “plan.pdf” (4.0 KB).", sending));
  frames_->press(GLFW_KEY_ESCAPE);
  ASSERT_TRUE(app_frames_until([&] { return window_ids().empty(); }));
  switch_page(app(), PAGE_RECEIVE);
  frames_->settle();
  EXPECT_TRUE(app().items.has_text(WARNING)) << "not trusted yet";
  ASSERT_TRUE(frames_->click("offer.accept:0"));
  EXPECT_TRUE(pending_ids().empty()) << "gone from the card at once";

  // Taken with the trust: the Receive page joins the person's room at once.
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(app().transfer_page, PAGE_RECEIVE);
  EXPECT_TRUE(open_at_hub().empty());
  const quarn::testing::CommandResult after = cli_->tag({"contacts"});
  ASSERT_EQ(after.exit_code, 0) << after.output;
  EXPECT_NE(after.output.find("@gui"), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("trusted"), std::string::npos) << after.output;
  EXPECT_EQ(after.output.find("pending"), std::string::npos) << after.output;
  EXPECT_FALSE(ended(sending)) << "the send goes on into the room";
}

TEST_F(OffersHub, TheOwnOfferWaitsOnTheActivityPageAndItsCancelEndsItAtTheHub) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  switch_page(app(), PAGE_SEND);
  scan_send_catalog(app(), files({{"photo.jpg", std::string(2048, 'p')}, {"note.txt", "a note\n"}}));
  ASSERT_TRUE(app_frames_until([&] { return app().send_added_files.size() == 2; }));
  app().send_to_person = true;
  app().target_tag = "cli";
  frames_->settle();
  ASSERT_TRUE(frames_->click("action.primary"));
  ASSERT_TRUE(app_frames_until([&] { return app().outgoing_offer.has_value() && !app().offer_sending; }))
      << ::testing::PrintToString(app().notices);
  const std::string id = app().outgoing_offer->id;
  // @cli's command line lists it.
  const quarn::testing::CommandResult before = cli_->tag({"offers"});
  ASSERT_EQ(before.exit_code, 0) << before.output;
  EXPECT_NE(before.output.find(id), std::string::npos) << before.output;
  EXPECT_NE(before.output.find("← @gui"), std::string::npos) << before.output;

  open_view(app(), &GuiApp::show_activity);
  frames_->settle();
  EXPECT_TRUE(app().items.has_text("Offer sent to @cli \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6"));
  EXPECT_TRUE(app().items.has_text("Keep this window open; the transfer starts as soon as they accept."));
  EXPECT_FALSE(app().items.has_text("No transfer activity"));
  ASSERT_TRUE(frames_->click("offer.cancel"));
  EXPECT_FALSE(app().outgoing_offer);
  const auto listed_by_cli = [&] {
    const quarn::testing::CommandResult now = cli_->tag({"offers"});
    EXPECT_EQ(now.exit_code, 0) << now.output;
    return now.output.find(id) != std::string::npos;
  };
  ASSERT_TRUE(app_frames_until([&] { return !listed_by_cli(); }));
  frames_->settle();
  EXPECT_FALSE(app().outgoing_offer) << "not put back";
  EXPECT_FALSE(noticed("Couldn't cancel")) << ::testing::PrintToString(app().notices);
  EXPECT_TRUE(app().items.has_text("No transfer activity"));
}

}  // namespace
}  // namespace offers_hub_test
}  // namespace quarn::gui
