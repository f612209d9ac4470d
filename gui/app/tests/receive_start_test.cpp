/*
 * Checks how an accepted offer or a room code turns into a receive. Accepting with a destination
 * folder set takes the offer off the list at once. Without one, the offer is parked in
 * offer_awaiting_folder while a folder chooser runs, and a later frame takes the chooser's answer
 * and either accepts the offer or leaves it listed. A stub zenity placed on PATH plays the
 * chooser, so PATH has to be set before an offer is accepted. A code takes no such detour: it
 * starts a session directly or not at all.
 */
#include "gui/app/receive_start.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::TempDir;
using testing::GuiFrames;
using testing::RepaintRecorder;

// Offers differ here by id alone; the sender comes back as the job's sender.
records::IncomingOffer offer(const std::string& id) { return {.id = id, .from = "carol", .files = {}, .total_bytes = 5}; }

TEST(ReceiveStart, JobsTakeTheCurrentHubsClientTheFolderAndTheSettings) {
  // The client addresses expected below are derived from signal_url, so a tag address from the
  // environment must not get in.
  quarn::testing::ScopedEnv tag_url("QUARN_TAG_URL", nullptr);
  GuiFrames frames;
  GuiApp& app = frames.app();
  app.signal_url = "ws://127.0.0.1:7/ws";
  app.save_dir = "/srv/in";
  app.settings.transport = "https";
  const OfferAcceptJob first = offer_accept_job(app, offer("o0"), false);
  // The base follows the hub's address: ws becomes http, wss becomes https, and the path /ws
  // becomes /tag.
  EXPECT_EQ(first.client.base, "http://127.0.0.1:7/tag");
  EXPECT_EQ(first.settings.transport, "https");
  // The client is the view's cached one while the hub stays, a new one once it changes.
  const OfferAcceptJob same = offer_accept_job(app, offer("o1"), true);
  EXPECT_EQ(same.client.http, first.client.http);
  EXPECT_EQ(same.offer_id, "o1");
  EXPECT_EQ(same.sender, "carol");
  EXPECT_TRUE(same.trust_sender);
  EXPECT_EQ(same.save_dir, "/srv/in");
  app.signal_url = "wss://hub.example/ws";
  const OfferAcceptJob moved = offer_accept_job(app, offer("o1"), false);
  EXPECT_EQ(moved.client.base, "https://hub.example/tag");
  EXPECT_NE(moved.client.http, first.client.http);
}

// A zenity first on PATH that notes it ran, prints `out` and exits with `status`.
struct StubChooser {
  // out ends up inside single quotes in the script, so it must not contain one itself.
  StubChooser(const std::string& out, int status) {
    std::ofstream script(dir.path() + "/zenity");
    // Each argument goes on its own line of the args file, whose existence also shows that the
    // chooser was run.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir.path() << "/args'\n"
           << "printf '%s' '" << out << "'\nexit " << status << "\n";
    // Closed before anything can run it: the text is then complete, and Linux refuses to execute a
    // file still open for writing.
    script.close();
    ::chmod((dir.path() + "/zenity").c_str(), 0755);
  }
  std::string args() const { return quarn::testing::read_file_text(dir.path() + "/args"); }
  TempDir dir{"quarn-accept-chooser"};
  // Needs dir's path, so it has to stay declared after dir; members are initialised in that order.
  quarn::testing::ProcessEnv path{"PATH", (dir.path() + ":/usr/bin:/bin").c_str()};
};

TEST(ReceiveStart, WithoutADestinationTheChooserDecidesWhetherTheOfferIsAccepted) {
  TempDir chosen{"quarn-accept-into"};
  struct Case {
    const char* name;
    std::string out;
    int status;
    bool chooser;  // zenity on PATH
    std::string save_dir;
    bool accepted;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"a folder chosen", chosen.path() + "\n", 0, true, chosen.path(), true, ""},
      {"the chooser cancelled", "", 1, true, "", false, ""},
      {"no chooser installed", "", 0, false, "", false, "file chooser not available (install zenity)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubChooser stub(c.out, c.status);
    // Laid over the stub's PATH. Declared after the stub, it is destroyed first, so the two
    // settings unwind in reverse order.
    std::optional<quarn::testing::ProcessEnv> bare;
    if (!c.chooser) bare.emplace("PATH", "/nonexistent");
    GuiFrames frames;
    GuiApp& app = frames.app();
    app.save_dir.clear();
    app.incoming_offers = {offer("o1"), offer("o2")};
    // Attached before the accept, so that the request made when the chooser ends is not missed.
    RepaintRecorder repaints(app.repaint);
    accept_offer(app, app.incoming_offers.front(), false);
    // A second accept while the chooser is open waits for nothing: o2 stays where it is.
    accept_offer(app, app.incoming_offers.back(), false);
    ASSERT_TRUE(app.offer_awaiting_folder);
    EXPECT_EQ(app.offer_awaiting_folder->offer.id, "o1");
    // The chooser's end asks for a frame, which takes its answer.
    const auto until = std::chrono::steady_clock::now() + 120s;
    // Each wait is limited to 2 s and the picker is asked again, so a post that lands between
    // is_open() and posts() costs a short delay, not a hang.
    while (app.accept_dir_picker.is_open() && std::chrono::steady_clock::now() < until)
      repaints.wait_for_post_after(repaints.posts(), 2s);
    ASSERT_FALSE(app.accept_dir_picker.is_open());
    frames.run_frame();
    EXPECT_FALSE(app.offer_awaiting_folder);
    // The chooser prints the path with a line break at its end, which must not become part of the
    // folder.
    EXPECT_EQ(app.save_dir, c.save_dir);
    std::vector<std::string> left;
    for (const auto& o : app.incoming_offers) left.push_back(o.id);
    // Acceptance removes o1 alone; otherwise both offers stay in their old order and can be
    // accepted again.
    const std::vector<std::string> waiting = c.accepted ? std::vector<std::string>{"o2"} : std::vector<std::string>{"o1", "o2"};
    EXPECT_EQ(left, waiting);
    const std::vector<std::string> notices = c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice};
    EXPECT_EQ(app.notices, notices);
    if (c.chooser) {
      EXPECT_NE(stub.args().find("--directory"), std::string::npos);
    }
  }
}

TEST(ReceiveStart, WithADestinationTheOfferIsAcceptedAtOnce) {
  // Would answer with another folder, so a chooser opened by mistake would show in save_dir.
  StubChooser stub("/elsewhere\n", 0);
  GuiFrames frames;
  GuiApp& app = frames.app();
  app.save_dir = "/srv/in";
  app.incoming_offers = {offer("o1")};
  // The offer passed is a separate object from the listed one, so it has to be found by its id.
  accept_offer(app, offer("o1"), true);
  EXPECT_TRUE(app.incoming_offers.empty());
  EXPECT_FALSE(app.accept_dir_picker.is_open());
  EXPECT_FALSE(app.offer_awaiting_folder);
  frames.run_frame();
  EXPECT_EQ(app.save_dir, "/srv/in");
  EXPECT_FALSE(fs::exists(stub.dir.path() + "/args"));
}

// Without a folder the page and the code are still taken over, but no session starts and no notice
// appears. While a transfer runs, page and code keep their values and a notice says why.
TEST(ReceiveStart, ACodeIsReceivedOnTheReceivePageIntoTheFolderOnlyWhileNothingRuns) {
  const std::string code(30, 'K');
  struct Case {
    const char* name;
    std::string save_dir;
    bool running;
    std::uint8_t page;
    std::string room_code;
    bool started;
  };
  const std::vector<Case> cases = {
      {"idle with a folder", "/tmp", false, PAGE_RECEIVE, code, true},
      {"no folder yet", "", false, PAGE_RECEIVE, code, false},
      {"a transfer runs", "/tmp", true, PAGE_SEND, "RUNNING-CODE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames frames;
    GuiApp& app = frames.app();
    app.signal_url = "ws://127.0.0.1:9/ws";  // nothing answers: a started session fails by itself
    // Page and code start out different from what an idle start sets, so a change is visible.
    app.page = PAGE_SEND;
    app.room_code = "RUNNING-CODE";
    app.save_dir = c.save_dir;
    if (c.running) app.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
    start_code_receive(app, code);
    EXPECT_EQ(app.page, c.page);
    EXPECT_EQ(app.room_code, c.room_code);
    // transfer_page tells a started session from a code that was merely filled in.
    EXPECT_EQ(app.transfer_page, c.started ? PAGE_RECEIVE : PAGE_NONE);
    const std::vector<std::string> notices =
        c.running ? std::vector<std::string>{"A transfer session is already running \u2014 stop it before starting another."}
                  : std::vector<std::string>{};
    EXPECT_EQ(app.notices, notices);
  }
}

}  // namespace
}  // namespace quarn::gui
