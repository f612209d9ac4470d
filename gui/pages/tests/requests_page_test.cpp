// The requests page's portal half on headless frames: how job results change the page, when the
// automatic loads start, what the portal jobs send to a scripted hub, and the portal dialog's keys,
// buttons and picker start.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "cloud/client.hpp"
#include "core/json.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/requests/portal_form.hpp"
#include "gui/pages/requests/portal_jobs.hpp"
#include "gui/pages/requests/requests_page.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::cloud::CloudError;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using testing::GuiFrames;
using testing::RepaintRecorder;
using testing::frames_until_posted;

// Checks the page's portal logic at two levels. The RequestResults tests hand ready-made job
// results to apply_portal_msg and read the tab it leaves. The RequestsAtStub tests run frames and
// page actions against an in-process HTTP stub, then compare the requests it received and the
// tab's state. A frame or action sets a loading or busy flag and starts a job, and a later frame
// applies its message, so tests call settle_jobs() in between. The stub answers on its own thread,
// where the hold flags can stop an answer to keep a job running while the test looks at the tab.
records::Portal page_portal(std::string token, std::string name) {
  records::Portal p;
  p.token = std::move(token);
  p.url = "https://hub.example/p/" + p.token;
  p.name = std::move(name);
  p.dest_path = "Requests/" + p.name;
  return p;
}

// Built with the records' own serializer, so the body keeps the field names that go with
// CloudStatus. Everything but the plan has its default value.
std::string page_status_json() {
  records::CloudStatus s;
  s.plan = "premium";
  return json::to_string(json::Value(records::cloud_status_json(s)));
}

// --- Applying results ---

CloudError refused() { return CloudError::not_signed_in("no sign-in"); }
// This text reaches the tab unchanged, so the tests below compare with the literal.
CloudError failed() { return CloudError::message(ErrorKind::Unreachable, "network: connection refused"); }

// Runs the three loads through three outcomes each, nine fresh tabs in all. Whatever the outcome,
// the load's own flag must clear, or no later load could start. An error sets the page's text,
// while a refused sign-in sets its flag and leaves the text empty.
TEST(RequestResults, EveryKindOnSuccessErrorAndARefusedSignIn) {
  set_language("en");
  struct Outcome {
    bool rejected;
    std::optional<std::string> error;
  };
  // One kind of load: make builds its result, prepare sets the flag the running job would have
  // set, and flags_cleared looks at that same flag afterwards.
  struct Case {
    const char* what;
    std::function<PortalMsg(int)> make;  // 0 success, 1 error, 2 refused
    std::function<void(RequestTab&)> prepare;
    std::function<bool(const RequestTab&)> flags_cleared;
  };
  const Case cases[] = {
      {"status",
       [](int k) {
         if (k == 0) return PortalMsg(portal_msg::Status{records::CloudStatus{.plan = "premium"}});
         return PortalMsg(portal_msg::Status{std::unexpected(k == 1 ? failed() : refused())});
       },
       [](RequestTab& t) { t.status_loading = true; }, [](const RequestTab& t) { return !t.status_loading; }},
      {"portals",
       [](int k) {
         if (k == 0) return PortalMsg(portal_msg::Portals{std::vector{page_portal("a", "A")}});
         return PortalMsg(portal_msg::Portals{std::unexpected(k == 1 ? failed() : refused())});
       },
       [](RequestTab& t) { t.portals_loading = true; }, [](const RequestTab& t) { return !t.portals_loading; }},
      {"packages",
       [](int k) {
         if (k == 0) return PortalMsg(portal_msg::Packages{records::PackagesSince{}});
         return PortalMsg(portal_msg::Packages{std::unexpected(k == 1 ? failed() : refused())});
       },
       [](RequestTab& t) { t.packages_loading = true; }, [](const RequestTab& t) { return !t.packages_loading; }},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 3; ++k) {
      RequestTab tab;
      // Starts as rejected just for the success case, so there is something to clear. The error
      // case has to leave it false and the refused case has to set it.
      tab.sign_in_rejected = k == 0;
      c.prepare(tab);
      apply_portal_msg(tab, c.make(k));
      EXPECT_TRUE(c.flags_cleared(tab)) << c.what << " " << k;
      if (k == 0) {
        EXPECT_FALSE(tab.sign_in_rejected) << c.what;
        EXPECT_FALSE(tab.error) << c.what;
      } else if (k == 1) {
        EXPECT_EQ(tab.error, "network: connection refused") << c.what;
        EXPECT_FALSE(tab.sign_in_rejected) << c.what;
      } else {
        EXPECT_TRUE(tab.sign_in_rejected) << c.what;
        EXPECT_FALSE(tab.error) << c.what;
      }
    }
  }

  RequestTab tab;
  // A load replaces the list: "old" must be gone and one portal left, not two.
  tab.portals = {page_portal("old", "Old")};
  apply_portal_msg(tab, portal_msg::Portals{std::vector{page_portal("a", "A")}});
  EXPECT_TRUE(tab.portals_loaded);
  ASSERT_EQ(tab.portals.size(), 1u);
  EXPECT_EQ(tab.portals[0].token, "a");
  apply_portal_msg(tab, portal_msg::Portals{std::unexpected(failed())});
  EXPECT_EQ(tab.portals[0].token, "a");  // a failed load keeps the list
  apply_portal_msg(tab, portal_msg::Status{records::CloudStatus{.plan = "free"}});
  EXPECT_EQ(tab.status->plan, "free");
}

TEST(RequestResults, ChangesCloseTheDialogOrShowTheirErrorWhereTheUserLooks) {
  set_language("en");
  // Kind 0 is a created portal, kind 1 any other change. ok and bad build the same outcomes for
  // both, so the expectations are written once and differ in the info line.
  for (int kind = 0; kind < 2; ++kind) {
    auto ok = [&]() -> PortalMsg {
      if (kind == 0) return portal_msg::PortalAdded{records::PortalCreated{"t", "https://hub.example/p/t"}};
      return portal_msg::Changed{std::string("Portal updated.")};
    };
    auto bad = [&](CloudError e) -> PortalMsg {
      if (kind == 0) return portal_msg::PortalAdded{std::unexpected(std::move(e))};
      return portal_msg::Changed{std::unexpected(std::move(e))};
    };
    const std::string done = kind == 0 ? "Portal created: https://hub.example/p/t" : "Portal updated.";

    // Open dialog, success: closed, the line set, the list reloaded.
    RequestTab tab;
    tab.dialog = new_portal_form();
    // The state a save leaves behind while its job runs: dialog open, saving and busy both set.
    tab.dialog.saving = true;
    tab.busy = true;
    tab.portals_loaded = true;
    tab.error = "old";
    apply_portal_msg(tab, ok());
    EXPECT_FALSE(tab.dialog.open());
    EXPECT_FALSE(tab.busy);
    EXPECT_EQ(tab.info, done);
    EXPECT_FALSE(tab.error);
    // This is how a change refreshes the list: the next signed-in frame sees it as not loaded and
    // fetches it.
    EXPECT_FALSE(tab.portals_loaded);

    // A result after the dialog was closed still tells and reloads.
    tab.portals_loaded = true;
    // The dialog is already closed by the step before, so this stands for a result that comes in
    // late.
    tab.busy = true;
    tab.info.reset();
    apply_portal_msg(tab, ok());
    EXPECT_EQ(tab.info, done);
    EXPECT_FALSE(tab.portals_loaded);

    // Open dialog, failure (a refused sign-in too): the dialog keeps what was typed and shows it.
    for (const CloudError& e : {failed(), refused()}) {
      // Unlike a refused load, a refused change is shown as text in the form and does not set
      // sign_in_rejected, so the dialog stays in view with the input kept.
      RequestTab open;
      open.dialog = new_portal_form();
      open.dialog.name = "typed";
      open.dialog.saving = true;
      open.busy = true;
      apply_portal_msg(open, bad(e));
      EXPECT_TRUE(open.dialog.open());
      EXPECT_EQ(open.dialog.name, "typed");
      EXPECT_FALSE(open.dialog.saving);
      EXPECT_FALSE(open.busy);
      EXPECT_EQ(open.dialog.form_error, e.display());
      EXPECT_FALSE(open.error);
      EXPECT_FALSE(open.sign_in_rejected);
    }

    // Closed dialog, failure: the page's error line.
    RequestTab closed;
    closed.busy = true;
    // With no form to carry the message, the same failure goes to the page.
    apply_portal_msg(closed, bad(failed()));
    EXPECT_EQ(closed.error, "network: connection refused");
  }
}

TEST(RequestResults, PollPackageDeletionAndFolderListings) {
  set_language("en");
  RequestTab tab;
  // The same tab runs through all the polls: the refusal sets sign_in_rejected and the success
  // after it must take it back.
  tab.poll_running = true;
  apply_portal_msg(tab, portal_msg::Poll{std::unexpected(failed()), false});
  EXPECT_FALSE(tab.poll_running);
  EXPECT_FALSE(tab.error);  // a failed poll leaves no trace
  EXPECT_FALSE(tab.sign_in_rejected);
  apply_portal_msg(tab, portal_msg::Poll{std::unexpected(refused()), true});
  EXPECT_TRUE(tab.sign_in_rejected);
  EXPECT_FALSE(tab.error);
  apply_portal_msg(tab, portal_msg::Poll{records::PackagesSince{}, true});
  EXPECT_FALSE(tab.sign_in_rejected);
  // The successful poll, given true as its second member, also counts as the load of the packages.
  EXPECT_TRUE(tab.packages_loaded);

  tab.busy = true;
  tab.warning = "w";
  // A successful deletion has two forms. An empty optional gives the info line and drops the old
  // warning; a path gives a warning naming that folder and drops the info line. Either way the
  // package list is due for a reload.
  apply_portal_msg(tab, portal_msg::PackageDeleted{std::optional<std::string>()});
  EXPECT_EQ(tab.info, "Package deleted.");
  EXPECT_FALSE(tab.warning);
  EXPECT_FALSE(tab.packages_loaded);
  apply_portal_msg(tab, portal_msg::PackageDeleted{std::optional<std::string>("Requests/a")});
  EXPECT_FALSE(tab.info);
  ASSERT_TRUE(tab.warning);
  // Looks for the path in its typographic quotes, so the wording around it is left open.
  EXPECT_NE(tab.warning->find("\u201cRequests/a\u201d"), std::string::npos);
  apply_portal_msg(tab, portal_msg::PackageDeleted{std::unexpected(failed())});
  EXPECT_EQ(tab.error, "network: connection refused");

  // Listings apply only to the folder the picker still shows, and keep folders alone.
  RequestTab picking;
  picking.folder_picker = FolderPicker{.path = "Requests", .loading = true};
  std::vector<records::Entry> entries{{"a", 0, true, std::nullopt}, {"f.txt", 3, false, std::nullopt}, {"b", 0, true, std::nullopt}};
  // An answer for the root, while the picker shows "Requests". Applied, it would list the root's
  // folders under the wrong path, so it is dropped and the picker goes on waiting for its own
  // answer.
  apply_portal_msg(picking, portal_msg::Folders{"", entries});
  EXPECT_TRUE(picking.folder_picker->loading);
  EXPECT_TRUE(picking.folder_picker->folders.empty());
  apply_portal_msg(picking, portal_msg::Folders{"Requests", entries});
  EXPECT_FALSE(picking.folder_picker->loading);
  EXPECT_EQ(picking.folder_picker->folders, (std::vector<std::string>{"a", "b"}));
  picking.folder_picker->loading = true;
  apply_portal_msg(picking, portal_msg::Folders{"Requests", std::unexpected(failed())});
  EXPECT_EQ(picking.folder_picker->error, "network: connection refused");
  EXPECT_FALSE(picking.folder_picker->loading);
  RequestTab none;
  apply_portal_msg(none, portal_msg::Folders{"", entries});  // no picker: nothing to change
  EXPECT_FALSE(none.folder_picker);
}

// --- Against a scripted hub ---

class RequestsAtStub : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    ASSERT_TRUE(stub_.ok());
    frames_.emplace();
    app().signal_url = "ws://127.0.0.1:" + std::to_string(stub_.port()) + "/ws";
    cloud::CloudClient client = cloud::make_cloud_client(app().signal_url);
    // refuse_token_ is read each time a token is asked for, so a test can turn refusal on or off
    // after the client has been handed over.
    client.token = [this]() -> boost::asio::awaitable<Result<std::string>> {
      if (refuse_token_) co_return std::unexpected(Error(ErrorKind::Auth, "signed out"));
      co_return std::string("test-token");
    };
    // Client and address are set as a pair. The jobs then send this client's test token, and no
    // stored sign-in is needed.
    tab().client = client;
    tab().client_url = app().signal_url;
  }

  // A failed check never leaves the stub's thread held.
  void TearDown() override {
    // An ASSERT that fails between a hold and its release leaves the test at once, so both gates
    // are opened here whatever state they are in.
    hold_creates(false);
    hold_lists(false);
  }

  GuiApp& app() { return frames_->app(); }
  RequestTab& tab() { return frames_->app().requests; }

  // Runs on the stub's thread. status_code_ applies to the status and the portal list alone, so a
  // scripted 500 fails loads but not changes. Requests matching no branch, such as PATCH and
  // DELETE, get 200 with an empty object.
  StubResponse answer(const StubRequest& r) {
    // A unique_lock, because the waits below must give mu_ back while they sleep; otherwise
    // hold_creates() and hold_lists() could not take it to open the gate.
    std::unique_lock lock(mu_);
    if (r.path == "/storage/status") return {status_code_, page_status_json()};
    if (r.path == "/storage/portals" && r.method == "GET") {
      // A held list answers once the test lets it go.
      gate_.wait(lock, [&] { return !hold_list_; });
      return {status_code_, portals_body_};
    }
    if (r.path == "/storage/portals" && r.method == "POST") {
      // A held create answers once the test lets it go.
      gate_.wait(lock, [&] { return !hold_post_; });
      return {200, R"({"token":"new","url":"https://hub.example/p/new"})"};
    }
    if (r.path.ends_with("/duplicate")) return {200, R"({"token":"copy","url":"https://hub.example/p/copy"})"};
    if (r.path == "/storage/list") return {200, R"({"path":"","entries":[{"name":"a","size":0,"isDir":true}]})"};
    return {200, "{}"};
  }

  // dt is how far the frames' clock moves, so tests can step over the retry waits without
  // sleeping. signed_in = false draws the dialog as for a signed-out user.
  void frame(bool signed_in = true, std::chrono::milliseconds dt = 16ms) {
    frames_->run_frame_with([&](GuiApp& a, Frame& f) {
      a.items.clear();
      navs_ = portal_dialog(a.requests, a, f, signed_in);
    }, dt);
  }
  bool frames_until(const std::function<bool()>& done) {
    return frames_until_posted(app().repaint, [&] { frame(); }, done, std::chrono::seconds(30));
  }
  // A click on the centre of the item of the last frame, through this page's frames.
  bool click(std::string_view key_or_id) {
    // A window that sizes itself to its body settles a frame after the body changed: the rect
    // is taken from a frame drawn after that.
    frame();
    frame();
    return frames_->click(key_or_id, [&] { frame(); });
  }
  // Waits for the job's one message and applies it.
  bool settle_jobs() {
    return frames_until([&] { return !tab().busy && !tab().portals_loading && !tab().status_loading; });
  }
  // Compares the path without its query; target, which other tests read, is the whole request
  // line's target with escapes and query.
  std::size_t count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const StubRequest& r : stub_.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }
  // Keeps overwriting, so the newest request of that method wins, and the result is empty if there
  // was none. The list reload that follows a change is a GET and does not hide the POST or PATCH
  // before it.
  std::optional<StubRequest> last(std::string_view method) {
    std::optional<StubRequest> found;
    for (const StubRequest& r : stub_.requests())
      if (r.method == method) found = r;
    return found;
  }

  // The flag changes under mu_, so a waiting answer cannot miss it between its check and its
  // sleep. The notify comes after the unlock, so the woken thread can take the mutex.
  void hold_creates(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_post_ = hold;
    }
    gate_.notify_all();
  }
  void hold_lists(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_list_ = hold;
    }
    gate_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable gate_;
  bool hold_post_ = false;
  bool hold_list_ = false;
  unsigned status_code_ = 200;
  std::string portals_body_ = R"({"portals":[]})";
  // Atomic because a job may read it through the token coroutine while the test writes it.
  std::atomic<bool> refuse_token_{false};
  // Declared after all the members answer() uses, so they exist before the first request and
  // outlive the stub. frames_ comes later still and is destroyed before it.
  HttpStub stub_{[this](const StubRequest& r) { return answer(r); }};
  std::optional<GuiFrames> frames_;
  std::vector<RequestNav> navs_;
};

TEST_F(RequestsAtStub, SignedOutStartsNothingAndAsksForNoFrame) {
  RepaintRecorder repaints(app().repaint);
  // A rejected sign-in makes a signed-in page plan another attempt. Signed out there must be none,
  // neither a request nor a wake-up deadline.
  tab().sign_in_rejected = true;
  for (int i = 0; i < 3; ++i) frame(false);
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_FALSE(tab().portals_loading);
  EXPECT_FALSE(repaints.deadline_from(std::chrono::steady_clock::now()));
}

TEST_F(RequestsAtStub, LoadsRunOnceAtATimeAndWaitAfterRefusalsAndErrors) {
  // Two frames while the list loads start one load (held, so it is still loading at the second).
  hold_lists(true);
  frame();
  frame();
  EXPECT_TRUE(tab().portals_loading);
  hold_lists(false);
  ASSERT_TRUE(settle_jobs());
  EXPECT_EQ(count("GET", "/storage/portals"), 1u);
  EXPECT_EQ(count("GET", "/storage/status"), 1u);
  EXPECT_TRUE(tab().portals_loaded);
  EXPECT_EQ(tab().status->plan, "premium");

  // A refused sign-in: no text, the next attempt 2 s after the last start.
  refuse_token_ = true;
  tab().portals_loaded = false;
  // Moves the clock well past any wait counted from the first load, so the next frame may start
  // one.
  frames_->clock().advance(10s);
  frame();
  ASSERT_TRUE(settle_jobs());
  EXPECT_TRUE(tab().sign_in_rejected);
  EXPECT_FALSE(tab().error);
  const auto started = *tab().last_auto_load;
  // 1.5 s is short of the 2 s wait; the 0.6 s step after it makes 2.1 s and starts a new attempt.
  // Start times are compared rather than requests, since a refused token sends nothing to count.
  frame(true, 1500ms);
  EXPECT_EQ(tab().last_auto_load, started);
  frame(true, 600ms);
  EXPECT_NE(tab().last_auto_load, started);
  ASSERT_TRUE(settle_jobs());

  // An error: 5 s; Refresh at once.
  refuse_token_ = false;
  status_code_ = 500;
  apply_page_action(tab(), app(), frames_->frame(), page_act::Refresh{});
  // Refresh drops the rejection as it starts, without waiting for the answer.
  EXPECT_FALSE(tab().sign_in_rejected);
  ASSERT_TRUE(settle_jobs());
  ASSERT_TRUE(tab().error);
  EXPECT_TRUE(tab().error->starts_with("500")) << *tab().error;
  const auto errored = *tab().last_auto_load;
  // 4.0 s is short of the 5 s wait after an error, and 1.1 s more makes 5.1 s.
  frame(true, 4000ms);
  EXPECT_EQ(tab().last_auto_load, errored);
  frame(true, 1100ms);
  EXPECT_NE(tab().last_auto_load, errored);
  ASSERT_TRUE(settle_jobs());
  status_code_ = 200;
  const std::size_t before = count("GET", "/storage/portals");
  // No clock step comes before this: a Refresh asked for by the user does not wait out the 5 s.
  apply_page_action(tab(), app(), frames_->frame(), page_act::Refresh{});
  EXPECT_TRUE(tab().portals_loading);
  EXPECT_FALSE(tab().error);
  ASSERT_TRUE(settle_jobs());
  EXPECT_EQ(count("GET", "/storage/portals"), before + 1);
  EXPECT_TRUE(tab().portals_loaded);
  EXPECT_FALSE(tab().error);
}

TEST_F(RequestsAtStub, CreateSaveEnableAndTokensReachTheHubAsSent) {
  ASSERT_TRUE(settle_jobs());
  // Name only.
  tab().dialog = new_portal_form();
  tab().dialog.name = "x";
  tab().dialog.require_email = false;
  apply_page_action(tab(), app(), frames_->frame(), page_act::SaveDialog{});
  EXPECT_TRUE(tab().dialog.saving);
  EXPECT_TRUE(tab().busy);
  ASSERT_TRUE(settle_jobs());
  ASSERT_TRUE(last("POST"));
  // Fields left empty are not sent, but requireEmail is, whether true or false.
  EXPECT_EQ(last("POST")->body, R"({"name":"x","requireEmail":false})");
  EXPECT_EQ(last("POST")->headers["authorization"], "Bearer test-token");
  EXPECT_EQ(tab().info, "Portal created: https://hub.example/p/new");
  EXPECT_FALSE(tab().dialog.open());

  // A save sends the difference for the portal's token; no difference sends nothing.
  records::Portal stored = page_portal("a/b", "Trip");
  tab().dialog = form_from_portal(stored);
  const std::size_t requests = stub_.requests().size();
  // The form equals the stored portal, so there is nothing to send: the dialog closes at once,
  // busy stays off and no message is queued.
  apply_page_action(tab(), app(), frames_->frame(), page_act::SaveDialog{});
  EXPECT_FALSE(tab().dialog.open());
  EXPECT_FALSE(tab().busy);
  EXPECT_EQ(stub_.requests().size(), requests);
  EXPECT_FALSE(tab().result_rx->try_next());

  tab().dialog = form_from_portal(stored);
  // The blanks around the password belong to it and must arrive as typed, unlike those around a
  // folder path.
  tab().dialog.password = " a b ";
  tab().dialog.expiry = 1;
  apply_page_action(tab(), app(), frames_->frame(), page_act::SaveDialog{});
  ASSERT_TRUE(settle_jobs());
  ASSERT_TRUE(last("PATCH"));
  // The slash in the token is escaped as %2F, so "a/b" stays one path segment. Sent plainly it
  // would name a different route.
  EXPECT_EQ(last("PATCH")->target, "/storage/portals/a%2Fb");
  // Unchanged fields are absent. Choice 1 of the edit form, "never", goes out as 0 seconds.
  EXPECT_EQ(last("PATCH")->body, R"({"password":" a b ","expiresSecs":0})");
  EXPECT_EQ(tab().info, "Portal updated.");

  // The token comes from the action, not from the tab's list, which is empty here because the stub
  // lists no portals.
  apply_page_action(tab(), app(), frames_->frame(), page_act::SetEnabled{"a/b", false});
  ASSERT_TRUE(settle_jobs());
  EXPECT_EQ(last("PATCH")->body, R"({"enabled":false})");
  EXPECT_EQ(tab().info, "Portal disabled.");
  apply_page_action(tab(), app(), frames_->frame(), page_act::SetEnabled{"a/b", true});
  ASSERT_TRUE(settle_jobs());
  EXPECT_EQ(tab().info, "Portal enabled.");

  apply_page_action(tab(), app(), frames_->frame(), page_act::DuplicatePortal{"a/b"});
  ASSERT_TRUE(settle_jobs());
  EXPECT_EQ(last("POST")->target, "/storage/portals/a%2Fb/duplicate");
  EXPECT_EQ(tab().info, "Portal created: https://hub.example/p/copy");

  // The stub's list is empty, so the portal is put in by hand for AskDeletePortal to find.
  tab().portals = {stored};
  apply_page_action(tab(), app(), frames_->frame(), page_act::AskDeletePortal{"a/b"});
  EXPECT_EQ(tab().focus_request, RequestFocus::DeletePortal);
  apply_page_action(tab(), app(), frames_->frame(), page_act::ConfirmDeletePortal{});
  // Cleared as the job starts, so the confirmation is gone before the hub has answered.
  EXPECT_FALSE(tab().portal_to_delete);
  ASSERT_TRUE(settle_jobs());
  EXPECT_EQ(last("DELETE")->target, "/storage/portals/a%2Fb");
  EXPECT_EQ(tab().info, "Portal deleted.");

  // A token that can be no segment is refused before sending, the error shown.
  const std::size_t sent = stub_.requests().size();
  // Escaping cannot help with "..": dots are not escaped, and the segment would be read as a step
  // up the path.
  apply_page_action(tab(), app(), frames_->frame(), page_act::SetEnabled{"..", true});
  ASSERT_TRUE(settle_jobs());
  // The count also shows that a failed change starts no reload. With no dialog open, the error
  // goes to the page.
  EXPECT_EQ(stub_.requests().size(), sent);
  EXPECT_TRUE(tab().error);
}

TEST_F(RequestsAtStub, AListingWithoutPortalsIsABadResponseAndKeepsTheList) {
  // Set before the first load, which therefore brings one portal for the bad answer to threaten.
  portals_body_ = R"({"portals":[{"token":"a","url":"u","name":"A","destPath":"d"}]})";
  ASSERT_TRUE(settle_jobs());
  ASSERT_EQ(tab().portals.size(), 1u);
  // Valid JSON with status 200, but without the "portals" key. Taken as an empty list it would
  // wipe the portals on screen.
  portals_body_ = R"({"items":[]})";
  apply_page_action(tab(), app(), frames_->frame(), page_act::Retry{});
  ASSERT_TRUE(settle_jobs());
  ASSERT_TRUE(tab().error);
  EXPECT_TRUE(tab().error->starts_with("bad response: ")) << *tab().error;
  ASSERT_EQ(tab().portals.size(), 1u);
  EXPECT_EQ(tab().portals[0].token, "a");
}

TEST_F(RequestsAtStub, TheDialogsKeysButtonsAndPickerStart) {
  ASSERT_TRUE(settle_jobs());
  apply_page_action(tab(), app(), frames_->frame(), page_act::NewPortal{});
  EXPECT_TRUE(tab().dialog.require_email);
  EXPECT_EQ(tab().focus_request, RequestFocus::PortalDialog);
  // The window is hidden in its first frame; the name field takes the focus when it shows.
  frame();
  frame();
  EXPECT_EQ(tab().focus_request, RequestFocus::None);
  // A failing check disables the primary button and shows its text.
  ASSERT_NE(app().items.find("request.create"), nullptr);
  // The name is still empty at this point; the check runs again with the frames that follow, so
  // typing one enables the button.
  EXPECT_FALSE(app().items.find("request.create")->enabled);
  EXPECT_TRUE(app().items.has_text("Give the portal a name."));
  // No click is needed, as the name field already holds the focus.
  frames_->type("Trip");
  frame();
  frame();
  EXPECT_EQ(tab().dialog.name, "Trip");
  EXPECT_TRUE(app().items.find("request.create")->enabled);

  // Enter in the message editor adds a line and saves nothing.
  ASSERT_TRUE(click("##request.field_message"));
  frame();
  frame();
  frames_->press(GLFW_KEY_ENTER);
  frame();
  frame();
  // Exactly one line break: the key reached the editor once and did not also press the primary
  // button.
  EXPECT_EQ(tab().dialog.message, "\n");
  EXPECT_FALSE(tab().dialog.saving);
  EXPECT_EQ(count("POST", "/storage/portals"), 0u);

  // The picker starts at the typed destination without blanks and slashes.
  tab().dialog.dest_path = " /Requests/a/ ";
  frame();
  ASSERT_TRUE(click("request.pick_folder"));
  frame();
  ASSERT_TRUE(tab().folder_picker);
  EXPECT_EQ(tab().folder_picker->path, "Requests/a");
  ASSERT_TRUE(frames_until([&] { return !tab().folder_picker->loading; }));
  const std::optional<StubRequest> listed = last("GET");
  ASSERT_TRUE(listed);
  // In the query the slash stays as it is, unlike in a token that has to fit one path segment.
  EXPECT_EQ(listed->target, "/storage/list?path=Requests/a");
  EXPECT_EQ(tab().folder_picker->folders, std::vector<std::string>{"a"});
  // While the picker is open the dialog's Save is off.
  EXPECT_FALSE(app().items.find("request.create")->enabled);
  ASSERT_TRUE(click("request.pick_this"));
  frame();
  EXPECT_FALSE(tab().folder_picker);
  EXPECT_EQ(tab().dialog.dest_path, "Requests/a");

  // Cancel during a save keeps the dialog and the save; its result closes it.
  hold_creates(true);
  // Removes the line break typed earlier, which would otherwise turn up as a message in the body
  // compared at the end.
  tab().dialog.message.clear();
  // The create is held at the stub, so the save is certain to be running when Cancel is clicked.
  apply_page_action(tab(), app(), frames_->frame(), page_act::SaveDialog{});
  frame();
  ASSERT_TRUE(click("common.cancel"));
  frame();
  EXPECT_TRUE(tab().dialog.open());
  EXPECT_TRUE(tab().dialog.saving);
  hold_creates(false);
  ASSERT_TRUE(settle_jobs());
  EXPECT_FALSE(tab().dialog.open());
  EXPECT_EQ(tab().info, "Portal created: https://hub.example/p/new");
  ASSERT_TRUE(last("POST"));
  // The destination is the picker's trimmed path, not the text with blanks and slashes set before
  // it.
  EXPECT_EQ(last("POST")->body, R"({"name":"Trip","destPath":"Requests/a","requireEmail":true})");
}

TEST_F(RequestsAtStub, EnterInAOneLineFieldSavesAndEscapeDuringTheSaveKeepsTheDialog) {
  ASSERT_TRUE(settle_jobs());
  apply_page_action(tab(), app(), frames_->frame(), page_act::NewPortal{});
  // Set before the first frame: once the name editor has the focus it keeps its own text and would
  // ignore this.
  tab().dialog.name = "Keys";
  frame();
  frame();  // the name field holds the focus now
  // Held before Enter is pressed, so the answer cannot close the dialog before Escape has been
  // tried.
  hold_creates(true);
  frames_->press(GLFW_KEY_ENTER);
  frame();
  EXPECT_TRUE(tab().dialog.saving);
  frames_->press(GLFW_KEY_ESCAPE);
  frame();
  frame();
  // Escape follows the same rule as Cancel: a running save keeps the dialog until its result
  // closes it.
  EXPECT_TRUE(tab().dialog.open());
  EXPECT_TRUE(tab().dialog.saving);
  hold_creates(false);
  ASSERT_TRUE(settle_jobs());
  EXPECT_FALSE(tab().dialog.open());
  ASSERT_TRUE(last("POST"));
  EXPECT_EQ(last("POST")->body, R"({"name":"Keys","requireEmail":true})");
}

TEST_F(RequestsAtStub, TheFrameLoopAppliesResultsWhileAnotherPageIsShown) {
  app().page = PAGE_SEND;
  tab().portals_loading = true;
  // Pushed straight into the queue the jobs use, so no request is needed.
  ASSERT_TRUE(tab().result_tx.push(portal_msg::Portals{std::vector{page_portal("a", "A")}}));
  // A whole app frame instead of the dialog alone: results are taken by the loop itself, so one
  // that arrives after the user has moved to another page is not left waiting.
  frames_->run_frame();
  EXPECT_FALSE(tab().portals_loading);
  EXPECT_TRUE(tab().portals_loaded);
  EXPECT_TRUE(stub_.requests().empty());  // the page's own loads wait for the page
}

TEST_F(RequestsAtStub, NavigationRequestsGoBackToTheCaller) {
  // The page does not navigate by itself; it returns what it wants and the caller acts on it.
  // These actions need no hub answer, so there is nothing to wait for.
  const std::vector<RequestNav> sign_in = apply_page_action(tab(), app(), frames_->frame(), page_act::SignIn{});
  ASSERT_EQ(sign_in.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NavSignIn>(sign_in[0]));
  const std::vector<RequestNav> open = apply_page_action(tab(), app(), frames_->frame(), page_act::OpenCloudFolder{"Requests/a"});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(std::get<NavOpenFolder>(open[0]).path, "Requests/a");
  // Blanks and repeated slashes go from both ends, while the slash between a and b stays. Input
  // made of nothing else becomes the empty path.
  EXPECT_EQ(picker_start_path("  //a/b//  "), "a/b");
  EXPECT_EQ(picker_start_path(" / "), "");
}

}  // namespace
}  // namespace quarn::gui
