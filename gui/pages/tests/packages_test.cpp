// The requests page's packages half on headless frames: the full list and the poll's merge, what
// a package deletion sends to a scripted hub (and what it refuses to send), the link actions, the
// background schedule on a fake clock, and the cards for new packages.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "gui/app/portal_upkeep.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/requests_page.hpp"
#include "gui/pages/site_links.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/notification_recorder.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using records::Package;
using records::PackageStatus;
using testing::GuiFrames;
using testing::frames_until_posted;

// Status defaults to Complete even when no completion time is passed, so pkg("b", 300) is a
// complete package that has only a creation time. The portal token matches the default of
// live_portal(), so the two helpers fit together without further setup.
Package pkg(std::string id, std::int64_t created, std::optional<std::int64_t> completed = {},
            PackageStatus status = PackageStatus::Complete) {
  Package p;
  p.id = std::move(id);
  p.portal_token = "p1";
  p.portal_name = "Inbox";
  p.status = status;
  p.created_at = created;
  p.completed_at = completed;
  return p;
}

// Reduces a list to its ids in place order, so one comparison checks both which packages are there
// and how they are sorted.
std::vector<std::string> ids(const std::vector<Package>& packages) {
  std::vector<std::string> out;
  for (const Package& p : packages) out.push_back(p.id);
  return out;
}

// The portal counts as live because revoked is left alone; tests that need a dead one set that
// flag themselves. The destination is the parent of the Requests/Inbox/k1 folder that the deletion
// cases use.
records::Portal live_portal(std::string token = "p1", std::string dest = "Requests/Inbox") {
  records::Portal p;
  p.token = std::move(token);
  // Reads p.token and not the parameter, which was moved from on the line before.
  p.url = "https://hub.example/storage/p/" + p.token;
  p.name = "Inbox";
  p.dest_path = std::move(dest);
  return p;
}

// --- Lists and the merge ---

TEST(PackageLists, TheFirstFullListSetsBaselineAndCursorAndLaterOnesMoveNeither) {
  struct Case {
    const char* what;
    std::vector<Package> packages;
    std::int64_t now;
    std::int64_t baseline;
    std::vector<std::string> order;
  };
  // A package's sort key is the later of its creation and completion, and the baseline is the
  // highest key. In the second case the keys are a=100, b=300 and c=400, which gives baseline 400
  // and the order c, b, a. With no packages there is no key, so the baseline falls back to the
  // list's own time, 1000.
  const Case cases[] = {
      {"empty", {}, 1000, 1000, {}},
      {"newest by creation or completion",
       {pkg("a", 100), pkg("b", 300), pkg("c", 200, 400)},
       1000,
       400,
       {"c", "b", "a"}},
      // A completion before the creation (a hub's clock step) counts the later of the two.
      {"a completion before its creation", {pkg("a", 500, 450)}, 900, 500, {"a"}},
      {"equal keys keep the hub's order",
       {pkg("x", 200), pkg("y", 100, 200), pkg("z", 200)},
       900,
       200,
       {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    RequestTab tab;
    apply_package_list(tab, {c.packages, c.now});
    EXPECT_EQ(tab.notify_after, c.baseline) << c.what;
    EXPECT_EQ(tab.since, c.now) << c.what;
    EXPECT_EQ(ids(tab.packages), c.order) << c.what;
    // A second list replaces and sorts, and moves neither baseline nor cursor.
    apply_package_list(tab, {{pkg("n", 50), pkg("m", 5000)}, c.now + 500});
    // The second list would show any movement: m has key 5000, above every baseline here, and its
    // time is 500 later than the first. Neither value may follow, and a full list queues no
    // announcement even for m.
    EXPECT_EQ(tab.notify_after, c.baseline) << c.what;
    EXPECT_EQ(tab.since, c.now) << c.what;
    EXPECT_EQ(ids(tab.packages), (std::vector<std::string>{"m", "n"})) << c.what;
    EXPECT_TRUE(tab.notify_queue.empty()) << c.what;
  }
}

// One tab is carried through the first steps, so each expectation depends on the polls before it.
// The tie and no-baseline checks at the end use fresh tabs.
TEST(PackageLists, PollsAnnounceCompletionsAfterTheBaselineOnceAndMergeEverything) {
  RequestTab tab;
  // The first poll of a run has no cursor: a full list, nothing announced.
  tab.poll_running = true;
  // The closing true marks the reply as a full list. It goes the way of a first list: the baseline
  // becomes 150, the completion of "old", and the cursor takes the reply's time. Applying the
  // message also clears the running flag set by hand above.
  apply_portal_msg(tab, portal_msg::Poll{records::PackagesSince{{pkg("old", 100, 150)}, 1000}, true});
  EXPECT_FALSE(tab.poll_running);
  EXPECT_TRUE(tab.packages_loaded);
  EXPECT_EQ(tab.notify_after, 150);
  EXPECT_EQ(tab.since, 1000);
  EXPECT_TRUE(tab.notify_queue.empty());

  // Incremental: the cursor moves every time; a completion after the baseline is announced, an
  // old one re-sent and the incomplete ones are merged only.
  apply_portal_msg(tab, portal_msg::Poll{records::PackagesSince{{pkg("new", 900, 1100),
                                                                  pkg("old", 100, 150),
                                                                  pkg("late", 120, 140),
                                                                  pkg("up", 1200, {}, PackageStatus::Uploading),
                                                                  pkg("gone", 1150, 1190, PackageStatus::Abandoned)},
                                                                 1300},
                                         false});
  EXPECT_EQ(tab.since, 1300);
  EXPECT_EQ(tab.notify_after, 150);
  // Only "new" passes: it is complete and 1100 lies after the baseline 150. "old" at 150 is not
  // later than 150, "late" at 140 is earlier, "up" has no completion, and "gone" completed at 1190
  // but is abandoned.
  EXPECT_EQ(ids(tab.notify_queue), std::vector<std::string>{"new"});
  EXPECT_EQ(tab.new_package_ids, std::vector<std::string>{"new"});
  // The merged rows are sorted by the same key as a full list: up 1200, gone 1190, new 1100, old
  // 150, late 140. An unfinished package takes its place by creation time.
  EXPECT_EQ(ids(tab.packages), (std::vector<std::string>{"up", "gone", "new", "old", "late"}));

  // Re-sent by the feed's overlap: the row is replaced, the announcement not repeated.
  Package again = pkg("new", 900, 1100);
  // The changed file count tells the re-sent row from the stored one. It must turn up at index 2,
  // still behind "up" and "gone", with the total staying at five.
  again.files = 7;
  apply_portal_msg(tab, portal_msg::Poll{records::PackagesSince{{again}, 1350}, false});
  EXPECT_EQ(tab.notify_queue.size(), 1u);
  EXPECT_EQ(tab.new_package_ids.size(), 1u);
  EXPECT_EQ(tab.packages.size(), 5u);
  EXPECT_EQ(tab.packages[2].files, 7u);
  EXPECT_EQ(tab.since, 1350);

  // One that was still uploading when the first list came and completed later is announced.
  apply_portal_msg(tab, portal_msg::Poll{records::PackagesSince{{pkg("up", 1200, 1400)}, 1450}, false});
  // What counts is the completion at 1400 against the baseline 150, not whether the row was
  // already known. "up" was merged earlier without being announced, so this is its first
  // announcement.
  EXPECT_EQ(ids(tab.notify_queue), (std::vector<std::string>{"new", "up"}));
  EXPECT_EQ(tab.packages.front().id, "up");

  // Equal keys keep their order through a merge.
  RequestTab ties;
  apply_package_list(ties, {{pkg("a", 10)}, 20});
  // All three keys are 10, since c was created at 5 and completed at 10. Rows already in the tab
  // stay ahead of arriving ones, and the arrivals keep the order in which the hub sent them.
  merge_package_poll(ties, {{pkg("b", 10), pkg("c", 5, 10)}, 30});
  EXPECT_EQ(ids(ties.packages), (std::vector<std::string>{"a", "b", "c"}));

  // Before any full list there is no baseline: nothing is announced.
  RequestTab early;
  // This completion would be news under any baseline below 20, but without one an old package
  // can't be told from a new one. The row is still merged and the cursor still moves to 30.
  merge_package_poll(early, {{pkg("a", 10, 20)}, 30});
  EXPECT_TRUE(early.notify_queue.empty());
  EXPECT_EQ(early.since, 30);
  EXPECT_EQ(ids(early.packages), std::vector<std::string>{"a"});
}

TEST(PackageLists, SenderAndDisplayNamesTrimAndFallBack) {
  // The fallback words and the file counts are translated texts, so the language has to be fixed
  // before they are compared.
  set_language("en");
  struct Case {
    std::optional<std::string> name, email, title;
    const char* sender;
    const char* display;
  };
  // The sender is the trimmed name, then the trimmed email, then "anonymous". The display name is
  // the title exactly as stored, so " Photos " keeps its blanks; a blank or absent title gives way
  // to the sender's email in the second row, and to "(untitled)" rather than "anonymous" when
  // there is no sender either.
  const Case cases[] = {
      {"  Ann  ", "ann@example.com", "Trip", "Ann", "Trip"},
      {"   ", "eve@example.com ", std::nullopt, "eve@example.com", "eve@example.com"},
      {std::nullopt, std::nullopt, "   ", "anonymous", "(untitled)"},
      {"", " ", " Photos ", "anonymous", " Photos "},
  };
  for (const Case& c : cases) {
    Package p = pkg("k", 1);
    p.sender_name = c.name;
    p.sender_email = c.email;
    p.package_name = c.title;
    EXPECT_EQ(package_sender(p), c.sender);
    EXPECT_EQ(package_display_name(p), c.display);
  }
  Package sized = pkg("k", 1);
  sized.bytes = 1'500'000;
  // Only a count of one takes the singular; zero reads as a plural. The size part is built with
  // format_bytes, so this test doesn't depend on how sizes are written.
  for (auto [files, want] : {std::pair{3u, "3 files, "}, {1u, "1 file, "}, {0u, "0 files, "}}) {
    sized.files = files;
    EXPECT_EQ(package_files_text(sized), want + format_bytes(1'500'000)) << files;
  }
}

// --- Against a scripted hub ---

class PackagesAtStub : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    ASSERT_TRUE(stub_.ok());
    // The frames must exist before anything below, because app() and tab() reach through this
    // optional. The stub comes first too, since its port goes into the signal address from which
    // the client is made.
    frames_.emplace();
    app().signal_url = "ws://127.0.0.1:" + std::to_string(stub_.port()) + "/ws";
    cloud::CloudClient client = cloud::make_cloud_client(app().signal_url);
    // A fixed token lets requests go out without a real sign-in. Whether the schedule sees an
    // account is a separate matter, set by sign_in().
    client.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("test-token"); };
    tab().client = client;
    tab().client_url = app().signal_url;
    frames_->frame().write_clipboard = [this](std::string_view text) { clipboard_ = std::string(text); };
    // The opener outlives a single fixture, so the earlier one is kept and put back in TearDown.
    // Left in place, the lambda would hold a pointer to a destroyed test object.
    previous_opener_ = set_link_opener([this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
    });
  }
  void TearDown() override { set_link_opener(previous_opener_); }

  GuiApp& app() { return frames_->app(); }
  RequestTab& tab() { return frames_->app().requests; }

  StubResponse answer(const StubRequest& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/storage/list") {
      // Listings are looked up by the exact query string, so a test's key must be spelled as the
      // client sends it, as in "path=Requests/Inbox/k1". Without an entry the folder appears to
      // hold one file, which is what lets a deletion go ahead by default.
      const auto it = listings_.find(r.query);
      if (it != listings_.end()) return it->second;
      return {200, R"({"path":"","entries":[{"name":"a.txt","size":3,"isDir":false}]})"};
    }
    if (r.path == "/storage/portals/packages" && r.method == "GET") return {200, packages_body_};
    if (r.path == "/storage/portals" && r.method == "GET") return {portals_status_, portals_body_};
    if (r.path == "/storage/status") return {200, R"({"plan":"premium"})"};
    // The DELETE requests end here and count as successful, so failures in these tests come from a
    // listing or from portals_status_.
    return {200, "{}"};
  }

  // The schedule's three steps of the frame loop, on the page or not as the app says.
  void upkeep(std::chrono::milliseconds dt = 16ms) {
    // Results are taken before the schedule runs, so a fetch that has just finished no longer
    // counts as running when the next one is decided. Cards come last and can pick up packages
    // queued by a poll applied in the same frame. The dt argument is how tests move the fake
    // clock.
    frames_->run_frame_with([](GuiApp& a, Frame& f) {
      take_portal_results(a, f);
      schedule_portal_refresh(a, f);
      cards_for_new_packages(a, f);
    }, dt);
  }
  bool upkeep_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { upkeep(); }, done, std::chrono::seconds(30));
  }
  // What is left of `interval` since the schedule last started a fetch.
  std::chrono::milliseconds left_of(std::chrono::seconds interval) {
    // Needs a fetch to have been started already, as last_poll is dereferenced. Frames run while
    // waiting for a reply use up part of the interval: after three of 16 ms, 30 s leaves 29,952
    // ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(interval - (frames_->clock().mono - *tab().last_poll));
  }
  // A frame just before `interval` is up starts nothing new; the frame at its end is the one.
  void up_to(std::chrono::seconds interval) {
    // For 30 s this runs one frame at 29.999 s and one at 30 s after the last start. The checks
    // cover the first of them; the caller asserts what the second one began. Call it once
    // jobs_done() has returned, or a reply that arrives meanwhile could change the flags being
    // compared.
    const std::size_t before = stub_.requests().size();
    const bool polling = tab().poll_running, listing = tab().portals_loading;
    upkeep(left_of(interval) - 1ms);
    EXPECT_EQ(tab().poll_running, polling);
    EXPECT_EQ(tab().portals_loading, listing);
    EXPECT_EQ(stub_.requests().size(), before);
    upkeep(1ms);
  }
  // The flags drop when results are applied within a frame, not when the hub answers. Once this
  // returns true, the outcome can be read from the tab straight away.
  bool jobs_done() {
    return upkeep_until([&] {
      return !tab().busy && !tab().poll_running && !tab().portals_loading && !tab().packages_loading;
    });
  }
  // The schedule tests need an account id before anything is fetched. The deletion tests leave it
  // unset, so background fetches don't mix with the requests they compare.
  void sign_in(bool on) {
    app().sign_in.with([on](SignInState& s) {
      if (on) {
        s.account_id = "owner";
      } else {
        s.account_id.reset();
      }
    });
  }
  // The requests sent since `from`, as "METHOD target".
  std::vector<std::string> sent(std::size_t from = 0) {
    // The stub keeps its requests for the whole test, so a caller notes the current size first and
    // passes it as the start. The target includes the query, which lets tests check the cursor
    // that was sent.
    std::vector<std::string> out;
    const std::vector<StubRequest> all = stub_.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].target);
    return out;
  }
  // Compares the whole path without the query, so counting "/storage/portals" leaves out
  // "/storage/portals/packages".
  std::size_t count(std::string_view path) {
    std::size_t n = 0;
    for (const StubRequest& r : stub_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // Guards the scripted listings and the record of opened links, which the stub's handler and the
  // link opener reach from outside the test body.
  std::mutex mu_;
  std::map<std::string, StubResponse> listings_;  // by query
  std::string packages_body_ = R"({"packages":[],"now":1000})";
  std::string portals_body_ = R"({"portals":[]})";
  unsigned portals_status_ = 200;
  std::vector<std::string> opened_;
  std::string clipboard_;
  LinkOpener previous_opener_;
  // Declared after the fields that answer() reads, and before the frames. Destruction runs
  // backwards, so the app goes first, then the stub, and only then the replies it serves.
  HttpStub stub_{[this](const StubRequest& r) { return answer(r); }};
  std::optional<GuiFrames> frames_;
};

TEST_F(PackagesAtStub, DeletionSendsWhatTheFolderCallsForAndRefusesFoldersThatAreNotAPackages) {
  struct Case {
    const char* what;
    std::optional<std::string> path;
    std::uint64_t files;
    std::optional<StubResponse> listing;  // the folder's listing, when it is asked for
    std::vector<std::string> requests;
    // Each outcome has its own sign on the tab: Deleted sets the info text, Kept a warning that
    // names the folder, Failed an error that starts with the HTTP status.
    enum { Deleted, Kept, Failed } outcome;
  };
  const std::string folder = "Requests/Inbox/k1";
  const std::string list = "GET /storage/list?path=Requests/Inbox/k1";
  const std::string remove = "DELETE /storage/file?path=Requests/Inbox/k1&dir=1";
  // The id used here contains a space, so the record's path also checks that ids are
  // percent-encoded.
  const std::string record = "DELETE /storage/portals/packages/k%201";
  // Without a folder only the record is deleted. With a folder and no files, the folder goes
  // unlisted; with files, it is listed first and removed only if the listing has entries. An empty
  // or missing folder, or a failed listing, stops the deletion there, and the record stays. Where
  // both go, the folder goes before the record.
  const Case cases[] = {
      {"no folder", std::nullopt, 3, std::nullopt, {record}, Case::Deleted},
      {"an empty folder name", std::string(), 3, std::nullopt, {record}, Case::Deleted},
      {"no files", folder, 0, std::nullopt, {remove, record}, Case::Deleted},
      {"files there", folder, 2, std::nullopt, {list, remove, record}, Case::Deleted},
      {"an empty listing", folder, 2, StubResponse{200, R"({"path":"","entries":[]})"}, {list}, Case::Kept},
      {"a missing folder", folder, 2, StubResponse{404, R"({"error":"not found"})"}, {list}, Case::Kept},
      {"a failing listing", folder, 2, StubResponse{500, R"({"error":"boom"})"}, {list}, Case::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      listings_.clear();
      if (c.listing) listings_["path=Requests/Inbox/k1"] = *c.listing;
    }
    Package p = pkg("k 1", 100, {}, PackageStatus::Abandoned);
    p.path = c.path;
    p.files = c.files;
    tab().packages = {p};
    tab().portals = {live_portal()};
    // The tab starts each case with values that the deletion has to change: an old info text that
    // confirming clears, and a loaded flag that must be down afterwards whatever the outcome, so
    // that the list is fetched again.
    tab().error.reset();
    tab().info = "old";
    tab().packages_loaded = true;
    const std::size_t from = stub_.requests().size();
    apply_page_action(tab(), app(), frames_->frame(), page_act::AskDeletePackage{"k 1"});
    ASSERT_TRUE(tab().package_to_delete);
    EXPECT_EQ(tab().focus_request, RequestFocus::DeletePackage);
    apply_page_action(tab(), app(), frames_->frame(), page_act::ConfirmDeletePackage{});
    EXPECT_FALSE(tab().package_to_delete);
    EXPECT_FALSE(tab().info);
    EXPECT_TRUE(tab().busy);
    ASSERT_TRUE(jobs_done());
    EXPECT_EQ(sent(from), c.requests);
    // Stays false because nobody is signed in; otherwise the schedule in the same frames could
    // start a new fetch.
    EXPECT_FALSE(tab().packages_loaded);
    switch (c.outcome) {
      case Case::Deleted:
        EXPECT_EQ(tab().info, "Package deleted.");
        EXPECT_FALSE(tab().error);
        break;
      case Case::Kept:
        ASSERT_TRUE(tab().warning);
        EXPECT_NE(tab().warning->find("\u201c" + folder + "\u201d"), std::string::npos) << *tab().warning;
        EXPECT_FALSE(tab().error);
        break;
      case Case::Failed:
        ASSERT_TRUE(tab().error);
        EXPECT_TRUE(tab().error->starts_with("500")) << *tab().error;
        break;
    }
    // Cleared by hand so that a warning seen in the next case can only be its own.
    tab().warning.reset();
  }

  // Folders that would take more than the package: refused before any request.
  for (const char* path : {"/", "Requests/Inbox", "a/../b", "Requests", "Requests/Inbox/k2"}) {
    SCOPED_TRACE(path);
    Package p = pkg("k1", 100, {}, PackageStatus::Abandoned);
    p.path = path;
    p.files = 2;
    // The second package owns Requests/Inbox/k2, which makes the last path in the loop another
    // package's folder. The others are the root, the portal's destination, a path with a parent
    // step and a parent of the destination.
    Package other = pkg("k2", 100);
    other.path = "Requests/Inbox/k2";
    tab().packages = {p, other};
    tab().portals = {live_portal()};
    tab().error.reset();
    const std::size_t from = stub_.requests().size();
    apply_page_action(tab(), app(), frames_->frame(), page_act::AskDeletePackage{"k1"});
    apply_page_action(tab(), app(), frames_->frame(), page_act::ConfirmDeletePackage{});
    // The refusal comes within the confirm call itself: no job starts and the error is already
    // set. The frame run further down gives a wrongly started request the chance to show up.
    EXPECT_FALSE(tab().busy);
    ASSERT_TRUE(tab().error);
    EXPECT_EQ(*tab().error, std::string("\u201c") + path + "\u201d is not a package's own folder, so nothing was deleted.");
    upkeep();
    EXPECT_EQ(sent(from), std::vector<std::string>{});
  }

  // An id no longer listed opens nothing; a cancel forgets the package.
  apply_page_action(tab(), app(), frames_->frame(), page_act::AskDeletePackage{"nobody"});
  EXPECT_FALSE(tab().package_to_delete);
  // k2 is still listed from the loop's last pass, so the question does open here. After the
  // cancel, a confirm has no package to work on and must start nothing.
  apply_page_action(tab(), app(), frames_->frame(), page_act::AskDeletePackage{"k2"});
  apply_page_action(tab(), app(), frames_->frame(), page_act::CancelDeletePackage{});
  EXPECT_FALSE(tab().package_to_delete);
  apply_page_action(tab(), app(), frames_->frame(), page_act::ConfirmDeletePackage{});
  EXPECT_FALSE(tab().busy);
}

TEST_F(PackagesAtStub, LinksGoToTheClipboardTheBrowserAndTheMailProgram) {
  tab().portals = {live_portal("p1"), live_portal("p2")};
  tab().portals[1].url = "https://hub.example/storage/p/p2";

  apply_page_action(tab(), app(), frames_->frame(), page_act::CopyLink{"https://hub.example/storage/p/p1"});
  EXPECT_EQ(clipboard_, "https://hub.example/storage/p/p1");
  EXPECT_EQ(tab().link_note, "Link copied to clipboard");
  EXPECT_EQ(app().requests_toast, "Link copied to clipboard");

  // Of these four only two are opened: https goes through, while plain http is accepted for the
  // loopback address and not for hub.example. The javascript address is dropped.
  apply_page_action(tab(), app(), frames_->frame(), page_act::OpenPage{"https://hub.example/storage/p/p1"});
  apply_page_action(tab(), app(), frames_->frame(), page_act::OpenPage{"http://hub.example/storage/p/p1"});
  apply_page_action(tab(), app(), frames_->frame(), page_act::OpenPage{"http://127.0.0.1:8080/storage/p/p1"});
  apply_page_action(tab(), app(), frames_->frame(), page_act::OpenPage{"javascript:alert(1)"});
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://hub.example/storage/p/p1", "http://127.0.0.1:8080/storage/p/p1"}));

  // Emptied so that the unknown portal token below can be seen to leave the clipboard and the note
  // untouched, besides opening nothing.
  clipboard_.clear();
  tab().link_note.reset();
  apply_page_action(tab(), app(), frames_->frame(), page_act::SendUploadRequest{"nobody"});
  EXPECT_EQ(opened().size(), 2u);
  EXPECT_EQ(clipboard_, "");
  EXPECT_FALSE(tab().link_note);
  apply_page_action(tab(), app(), frames_->frame(), page_act::SendUploadRequest{"p2"});
  ASSERT_EQ(opened().size(), 3u);
  // The mail is addressed to nobody, so the user picks the recipient. The link travels
  // percent-encoded inside the mailto address, with its slashes as %2F, while the clipboard gets
  // the plain form.
  EXPECT_TRUE(opened()[2].starts_with("mailto:?subject=")) << opened()[2];
  EXPECT_NE(opened()[2].find("hub.example%2Fstorage%2Fp%2Fp2"), std::string::npos) << opened()[2];
  EXPECT_EQ(clipboard_, "https://hub.example/storage/p/p2");
  EXPECT_EQ(tab().link_note, "Link copied to clipboard");
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(PackagesAtStub, OneLivePortalIsPolledEveryThirtySecondsOnThePageAndEveryTwoMinutesOffIt) {
  // A poll here rests on a signed-in account, a loaded portal list and a live portal; the page in
  // front then decides the interval. Each reply carries a new time, so the next request shows
  // whether the cursor was taken over.
  sign_in(true);
  app().page = PAGE_REQUESTS;
  app().show_start = false;
  tab().portals = {live_portal()};
  tab().portals_loaded = true;
  packages_body_ = R"({"packages":[],"now":1000})";

  upkeep();
  EXPECT_TRUE(tab().poll_running);
  ASSERT_TRUE(jobs_done());
  // With no cursor yet, the first request asks since=0 and its reply is treated as a full list.
  // That list is empty, so both baseline and cursor become the hub's time, 1000.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /storage/portals/packages?since=0"});
  EXPECT_EQ(tab().notify_after, 1000);
  EXPECT_EQ(tab().since, 1000);

  packages_body_ = R"({"packages":[],"now":1030})";
  up_to(30s);
  ASSERT_TRUE(tab().poll_running);
  ASSERT_TRUE(jobs_done());
  EXPECT_EQ(sent().back(), "GET /storage/portals/packages?since=1000");

  // Another page in front: two minutes.
  app().page = PAGE_SEND;
  const std::size_t before = count("/storage/portals/packages");
  up_to(120s);
  ASSERT_TRUE(tab().poll_running);
  ASSERT_TRUE(jobs_done());
  EXPECT_EQ(count("/storage/portals/packages"), before + 1);
  EXPECT_EQ(sent().back(), "GET /storage/portals/packages?since=1030");
  // The Requests page under the settings view counts as hidden.
  app().page = PAGE_REQUESTS;
  app().show_settings = true;
  // One second past the shorter interval: a visible page would have polled by now. The longer one
  // is not up, so no poll may be running.
  upkeep(left_of(30s) + 1000ms);
  EXPECT_FALSE(tab().poll_running);
  EXPECT_EQ(count("/storage/portals"), 0u);
}

TEST_F(PackagesAtStub, WithoutALivePortalTheListIsFetchedEveryTenMinutesAndNoPollRuns) {
  sign_in(true);
  app().page = PAGE_REQUESTS;
  app().show_start = false;
  records::Portal gone = live_portal();
  gone.revoked = true;
  tab().portals = {gone};
  tab().portals_loaded = true;
  // The fetched list replaces the one set above, so it has to carry the revoked portal too for the
  // test to stay without a live one.
  portals_body_ = R"({"portals":[{"token":"p1","url":"u","name":"Inbox","destPath":"d","revoked":true}]})";
  upkeep();
  ASSERT_TRUE(jobs_done());
  // The first frame fetches although the list is marked as loaded, because no fetch has been
  // started yet to count the ten minutes from.
  EXPECT_EQ(count("/storage/portals"), 1u);
  up_to(600s);
  EXPECT_TRUE(tab().portals_loading);
  ASSERT_TRUE(jobs_done());
  EXPECT_EQ(count("/storage/portals"), 2u);
  EXPECT_EQ(count("/storage/portals/packages"), 0u);
}

// The window draws no frame of its own while idle: after each fetch the schedule asks for the
// frame at which the next one is due, on the page, off it and without a live portal.
TEST_F(PackagesAtStub, AnIdleWindowIsAskedForTheFrameAtWhichTheNextFetchIsDue) {
  struct Case {
    const char* what;
    bool on_page;
    bool live;
    std::chrono::seconds interval;
  };
  const Case cases[] = {
      {"on the page", true, true, PACKAGES_POLL_SHOWN},
      {"off the page", false, true, PACKAGES_POLL_HIDDEN},
      {"no live portal", true, false, PORTALS_REFRESH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a new app and clock, so no last_poll or deadline carries over. The client
    // that SetUp installed goes with the old app and has to be made again.
    frames_.emplace();
    app().signal_url = "ws://127.0.0.1:" + std::to_string(stub_.port()) + "/ws";
    tab().client = cloud::make_cloud_client(app().signal_url);
    tab().client->token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("test-token"); };
    tab().client_url = app().signal_url;
    sign_in(true);
    app().page = c.on_page ? PAGE_REQUESTS : PAGE_SEND;
    app().show_start = false;
    records::Portal portal = live_portal();
    portal.revoked = !c.live;
    tab().portals = {portal};
    tab().portals_loaded = true;
    portals_body_ = c.live ? R"({"portals":[{"token":"p1","url":"u","name":"Inbox","destPath":"d"}]})"
                           : R"({"portals":[{"token":"p1","url":"u","name":"Inbox","destPath":"d","revoked":true}]})";
    upkeep();
    ASSERT_TRUE(jobs_done());
    ASSERT_TRUE(tab().last_poll);
    const auto owed = app().repaint.deadline();
    ASSERT_TRUE(owed);
    // The deadline counts from the start of the fetch, not from its reply, so a slow answer
    // doesn't push the next one back.
    EXPECT_EQ(*owed, *tab().last_poll + c.interval);
  }
}

TEST_F(PackagesAtStub, AFailedFirstLoadWaitsForThePageAndSignedOutNothingStarts) {
  // Signed out: nothing, however long.
  app().page = PAGE_REQUESTS;
  app().show_start = false;
  // Each step is 700 s, longer than the longest interval of 600 s, so any schedule that ignored
  // the missing account would fire.
  for (int i = 0; i < 3; ++i) upkeep(700'000ms);
  EXPECT_TRUE(stub_.requests().empty());

  sign_in(true);
  app().page = PAGE_SEND;
  portals_status_ = 500;
  upkeep();
  ASSERT_TRUE(jobs_done());
  EXPECT_EQ(count("/storage/portals"), 1u);
  ASSERT_TRUE(tab().error);
  // Off the page even two full intervals bring no retry after the failure. Bringing the page to
  // the front does so on the next frame, without waiting for an interval.
  upkeep(700'000ms);
  upkeep(700'000ms);
  EXPECT_EQ(count("/storage/portals"), 1u);
  // Shown, it is tried again.
  app().page = PAGE_REQUESTS;
  portals_status_ = 200;
  portals_body_ = R"({"portals":[{"token":"p1","url":"u","name":"Inbox","destPath":"d"}]})";
  upkeep();
  ASSERT_TRUE(jobs_done());
  EXPECT_EQ(count("/storage/portals"), 2u);
  EXPECT_TRUE(tab().portals_loaded);
}

TEST_F(PackagesAtStub, QueuedPackagesBecomeCardsInOrderAndGoToTheDesktopWhenUnfocused) {
  // The bus is declared before the environment override and the recorder, so it is destroyed last,
  // after both that depend on it. The override sends this process's notifications to the private
  // bus instead of the desktop of whoever runs the test.
  quarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::ProcessEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  quarn::testing::NotificationRecorder recorder(bus.address());
  ASSERT_TRUE(recorder.ok());

  Package ann = pkg("a", 10, 20);
  ann.sender_name = "  Ann  ";
  ann.files = 2;
  ann.bytes = 2048;
  Package mail = pkg("b", 10, 21);
  mail.sender_name = "   ";
  mail.sender_email = "eve@example.com";
  mail.files = 1;
  mail.bytes = 10;
  Package nobody = pkg("c", 10, 22);

  // The two frames differ in focus: the first yields a card alone, the second yields cards and
  // desktop notifications. The queue is emptied each time, while the cards add up across frames in
  // queue order.
  tab().notify_queue = {ann};
  frames_->frame().focused = true;
  upkeep();
  tab().notify_queue = {mail, nobody};
  frames_->frame().focused = false;
  upkeep();
  EXPECT_TRUE(tab().notify_queue.empty());
  ASSERT_EQ(app().notice_cards.size(), 3u);
  EXPECT_EQ(app().notice_cards[0].title, "New package from Ann");
  EXPECT_EQ(app().notice_cards[0].body, "2 files, " + format_bytes(2048));
  EXPECT_EQ(app().notice_cards[1].title, "New package from eve@example.com");
  EXPECT_EQ(app().notice_cards[2].title, "New package from anonymous");
  for (const NoticeCard& c : app().notice_cards) EXPECT_TRUE(std::holds_alternative<NoticeShowRequests>(c.action));

  // Each desktop notification leaves on a worker of its own: they may arrive in either order.
  ASSERT_TRUE(recorder.wait_for(2));
  // Keyed by summary because the arrival order isn't fixed; the three senders have different
  // titles, so no entry overwrites another.
  std::map<std::string, quarn::testing::RecordedNotification> got;
  for (const auto& n : recorder.received()) got[n.summary] = n;
  ASSERT_EQ(got.size(), 2u);  // the focused frame's card stayed in the window
  ASSERT_TRUE(got.contains("New package from eve@example.com"));
  EXPECT_EQ(got["New package from eve@example.com"].body, "1 file, " + format_bytes(10));
  EXPECT_EQ(got["New package from eve@example.com"].app_name, "quarn-gui");
  ASSERT_TRUE(got.contains("New package from anonymous"));
  EXPECT_EQ(got["New package from anonymous"].body, "0 files, 0 B");
}

}  // namespace
}  // namespace quarn::gui
