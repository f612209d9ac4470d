// The storage page's replies on headless frames of the real application: each kind pushed on the
// view's channel, applied or dropped by its generation, connection and path; and the page's frame:
// which confirmation shows, Escape, the greyed page, the repaints while a task runs.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <imgui.h>
#include <gtest/gtest.h>

#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_frame.hpp"
#include "gui/pages/storage/storage_snapshot.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;
namespace rp = storage_reply;

// The name is derived from the id, so "c2" is shown as "name-c2"; the confirmation test looks for
// that text to tell which profile is being removed.
s3::Profile saved(std::string id, std::string bucket = "bk") {
  s3::Profile p;
  p.id = id;
  p.name = "name-" + id;
  p.provider_id = "minio";
  p.bucket = std::move(bucket);
  return p;
}

// The name is what follows the key's last slash: "docs/a.txt" gives "a.txt". With no slash, rfind
// returns npos and adding 1 wraps to 0, so the whole key "a.txt" becomes the name. It has to be
// cut out before the key is moved from.
RemoteEntry entry(std::string key, bool folder = false) {
  RemoteEntry e;
  e.name = key.substr(key.rfind('/') + 1);
  e.key = std::move(key);
  e.folder = folder;
  return e;
}

// The tests act as the background tasks would: they set the view's fields to a situation, push a
// reply with the generation it was asked under, run a frame, and then read what the frame applied
// or drew.
class StoragePageTest : public ::testing::Test {
 protected:
  // Starts with two saved connections and c1 selected, but nothing open and no generation counted
  // yet. Tests that need an open connection call open_c1 themselves.
  void SetUp() override {
    app().security_level = SecurityProfile::Standard;
    switch_page(app(), PAGE_CONNECTIONS);
    v().saved_connections = {saved("c1"), saved("c2", "other")};
    v().selected_id = "c1";
  }
  GuiApp& app() { return f.app(); }
  StorageView& v() { return *app().storage; }
  // c1 open at generation 5, on a local folder.
  void open_c1() {
    // A generation above zero leaves room on both sides: 4 serves as a reply from before, 6 as one
    // that is newer than the view.
    v().browse_generation = 5;
    v().connected_id = "c1";
    v().open_client = local_client();
  }
  // Opens a real client on the temporary folder, so no service is needed. The coroutine runs on
  // the application's executor while get() blocks the test's thread until it has finished.
  s3::StorageClient local_client() {
    s3::Profile p;
    p.id = "c1";
    p.provider_id = "local-mount";
    p.bucket = folder_.path();
    auto opened = boost::asio::co_spawn(app().runtime->executor(), s3::open_storage_client(p, ""),
                                        boost::asio::use_future)
                      .get();
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }
  // A reply only waits in the channel until the next frame() takes it, so several can be pushed
  // first and handled in one frame. The push fails once the receiving view is gone, which would
  // end the helper here.
  void push(StorageReply r) { ASSERT_TRUE(v().reply_tx.push(std::move(r))); }
  void frame() { f.run_frame(); }
  bool shows(std::string_view text) { return app().items.has_text(text); }
  // A click on the last item with this key (a confirmation window draws after the page).
  void click_last(std::string_view key) {
    // The loop does not stop at the first match; each later one overwrites it. The pointer leads
    // into the current frame's items, so the rectangle is read before another frame runs.
    const KitItem* last = nullptr;
    for (const KitItem& item : app().items.items())
      if (item.key == key) last = &item;
    ASSERT_NE(last, nullptr) << key;
    f.move_mouse(last->rect.x + last->rect.width / 2, last->rect.y + last->rect.height / 2);
    frame();
    // Move, press and release each get a frame of their own, so that the page sees the pointer
    // over the item before the button goes down and up.
    f.mouse_button(true);
    frame();
    f.mouse_button(false);
    frame();
  }

  // Declared before the frames, so it is destroyed after them: the folder still exists while the
  // application and any client open on it shut down.
  quarn::testing::TempDir folder_{"quarn-storage-page"};
  GuiFrames f;
};

// The failure that marks a bucket as missing: applied to the connection in question, it sets
// bucket_missing_id as well as the error message. The AccessDenied and HTTP 500 replies further
// down are the ordinary failures.
Error no_bucket() { return Error(ErrorKind::NotFound, "NoSuchBucket: The specified bucket does not exist"); }

// A reply needs both the current generation and the selected id. The third case matches the
// generation and even connecting_id, yet is dropped because c1 is selected. A failure that passes
// both checks still counts as applied: it ends the busy state and shows its error.
TEST_F(StoragePageTest, ConnectedAppliesOnlyToTheCurrentGenerationOfTheSelectedConnection) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::string id;
    bool ok;
    bool applied;
  } cases[] = {
      {"current, selected", 7, "c1", true, true},
      {"older generation", 6, "c1", true, false},
      {"current, not selected", 7, "c2", true, false},
      {"current, failed", 7, "c1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh view, and with it a new channel. The push below therefore has to come
    // after this, since it sends through the view's current sender.
    v() = StorageView{};
    v().saved_connections = {saved("c1"), saved("c2")};
    v().selected_id = "c1";
    v().browse_generation = 7;
    v().connecting_id = c.id;
    v().connect_busy = true;
    push(rp::Connected{c.generation, c.id,
                       c.ok ? Result<s3::StorageClient>(local_client()) : std::unexpected(no_bucket())});
    frame();
    // A dropped reply must leave the busy flag set, because the connect the page is really waiting
    // for has not been answered yet.
    EXPECT_EQ(v().connect_busy, !c.applied);
    EXPECT_EQ(v().connected_id.has_value(), c.applied && c.ok);
    EXPECT_EQ(v().open_client.has_value(), c.applied && c.ok);
    EXPECT_EQ(v().connections_collapsed, c.applied && c.ok);
    if (c.applied && c.ok) {
      EXPECT_EQ(v().status_message, "Connected.");
    }
    if (c.applied && !c.ok) {
      EXPECT_EQ(v().error_message, no_bucket().message);
      EXPECT_EQ(v().bucket_missing_id, "c1");
      EXPECT_TRUE(shows("\xE2\x9C\x95 " + no_bucket().message));
    }
  }
}

TEST_F(StoragePageTest, TwoConnectsAnsweredInReverseOrderOpenOnlyTheSecond) {
  // Connect c1 (generation 1), then c2 (generation 2): c2's answer comes first, c1's after it.
  v().browse_generation = 2;
  v().selected_id = "c2";
  v().connecting_id = "c2";
  v().connect_busy = true;
  // Both replies are queued before the single frame, which takes them in this order. The late one
  // carries generation 1 against the view's 2, so it must not replace c2 even though it is handled
  // last.
  push(rp::Connected{2, "c2", local_client()});
  push(rp::Connected{1, "c1", local_client()});
  frame();
  EXPECT_EQ(v().connected_id, "c2");
  EXPECT_FALSE(v().connecting_id);
  EXPECT_FALSE(v().connect_busy);
}

// A listing has three things to match: generation, connection and path. The "other path" case also
// carries a failure, which shows that a dropped reply leaves no missing-bucket mark behind.
TEST_F(StoragePageTest, ListedAppliesOnlyToTheShownFolderOfTheOpenConnection) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::string id;
    std::string path;
    bool ok;
    bool applied;
  } cases[] = {
      {"matching", 5, "c1", "docs", true, true},     {"other path", 5, "c1", "", false, false},
      {"older generation", 4, "c1", "docs", true, false}, {"other connection", 5, "c2", "docs", true, false},
      {"failed", 5, "c1", "docs", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_c1();
    v().current_path = "docs";
    // One old entry against two new ones lets the size tell the outcomes apart: 2 after an applied
    // success, 1 after a dropped reply and also after a failure, which keeps the old listing on
    // show.
    v().listing = {entry("docs/old")};
    v().listing_busy = true;
    // An error from before must go when a listing succeeds and be replaced when it fails, so each
    // case starts with one.
    v().error_message = "earlier";
    v().bucket_missing_id.reset();
    push(rp::Listed{c.generation, c.id, c.path,
                    c.ok ? Result<std::vector<RemoteEntry>>(std::vector{entry("docs/a"), entry("docs/b")})
                         : std::unexpected(no_bucket())});
    frame();
    EXPECT_EQ(v().listing_busy, !c.applied);
    EXPECT_EQ(v().listing.size(), c.applied && c.ok ? 2u : 1u);
    if (c.applied) {
      EXPECT_EQ(v().error_message, c.ok ? std::nullopt : std::optional(no_bucket().message));
    }
    EXPECT_EQ(v().bucket_missing_id.has_value(), c.applied && !c.ok);
  }
}

TEST_F(StoragePageTest, EditorRepliesReachOnlyTheEditorThatAsked) {
  // The editor counts its own generations, apart from browse_generation, so its replies are
  // matched without any connection being open.
  v().editor_generation = 3;
  v().editor_form = ConnectionForm{};
  v().editor_form->testing = true;
  // Closed and reopened since: the answer belongs to generation 2.
  push(rp::ConnectionTested{2, std::nullopt});
  frame();
  EXPECT_TRUE(v().editor_form->testing);
  // A form that has had no answer holds 2; the replies below turn it into 0 for a failed test and
  // 1 for a passed one.
  EXPECT_EQ(v().editor_form->test_state, 2);

  push(rp::ConnectionTested{3, "access denied"});
  frame();
  EXPECT_FALSE(v().editor_form->testing);
  EXPECT_EQ(v().editor_form->test_state, 0);
  EXPECT_EQ(v().editor_form->message, "access denied");

  // An empty optional means the test passed. A second answer for the same generation is accepted,
  // and it clears the message the failure left.
  push(rp::ConnectionTested{3, std::nullopt});
  frame();
  EXPECT_EQ(v().editor_form->test_state, 1);
  EXPECT_FALSE(v().editor_form->message);

  v().editor_form->drive_waiting = true;
  // The sign-in fills the form's ordinary fields: the token goes into the secret and the account
  // into the access key. It also marks the form dirty, as typing would, so the change counts as
  // unsaved.
  push(rp::DriveSignedIn{3, rp::SignedIn{"refresh-token", "me@example.com"}});
  frame();
  EXPECT_FALSE(v().editor_form->drive_waiting);
  EXPECT_EQ(v().editor_form->secret, "refresh-token");
  EXPECT_TRUE(v().editor_form->secret_entered);
  EXPECT_EQ(v().editor_form->access_key, "me@example.com");
  EXPECT_TRUE(v().editor_form->dirty);

  // The generation still matches here but the form is closed; the reply must neither bring a form
  // back nor touch one that is not there.
  v().editor_form.reset();
  push(rp::ConnectionTested{3, std::nullopt});
  frame();
  EXPECT_FALSE(v().editor_form);
}

TEST_F(StoragePageTest, DestinationCheckedOpensTheConflictOnlyForTheCheckedFolder) {
  open_c1();
  v().current_path = "docs";
  const UploadRequest request{"/tmp/a.txt", "docs", "a.txt", false};
  // The reply's last value says whether the name is already taken in the folder. True opens the
  // conflict for the request it carries, and the "Checking…" status goes away with the check.
  v().upload_check_busy = true;
  v().status_message = "Checking…";
  push(rp::DestinationChecked{5, "c1", "docs", request, true});
  frame();
  EXPECT_FALSE(v().upload_check_busy);
  EXPECT_FALSE(v().status_message);
  ASSERT_TRUE(v().remote_conflict);
  EXPECT_EQ(v().remote_conflict->remote_name, "a.txt");
  v().remote_conflict.reset();

  // The user went on to another folder while it was checked.
  v().current_path = "other";
  v().upload_check_busy = true;
  // Generation and connection match but the path is "docs" while "other" is shown. The check is
  // over, so the busy flag is cleared, but the user is asked to choose again instead of getting a
  // conflict for a folder no longer in view.
  push(rp::DestinationChecked{5, "c1", "docs", request, true});
  frame();
  EXPECT_FALSE(v().upload_check_busy);
  EXPECT_FALSE(v().remote_conflict);
  EXPECT_EQ(v().error_message, "The folder changed while it was checked; choose the item again.");

  v().upload_check_busy = true;
  // Here the path matches and the generation does not. Unlike the changed folder, this reply
  // belongs to an earlier connection, so even the busy flag stays as it was.
  push(rp::DestinationChecked{4, "c1", "other", request, true});
  frame();
  EXPECT_TRUE(v().upload_check_busy);

  push(rp::DestinationChecked{5, "c1", "other", request, std::unexpected(Error(ErrorKind::Io, "HTTP 500"))});
  frame();
  EXPECT_EQ(v().error_message, "HTTP 500");
  EXPECT_FALSE(v().remote_conflict);
}

TEST_F(StoragePageTest, TransferDoneOutlivesADisconnect) {
  open_c1();
  TransferRecord a, b;
  a.id = 1;
  b.id = 2;
  v().transfer_rows = {a, b};
  // The reset closes the connection but keeps the transfer rows, since transfers run on without
  // it.
  reset_storage_view(v());
  // The first value is the transfer's id and not a generation, so the reply is matched to its row
  // alone: id 1 goes and id 2 stays.
  push(rp::TransferDone{1, "c1", std::string("Uploaded a.txt")});
  frame();
  ASSERT_EQ(v().transfer_rows.size(), 1u);
  EXPECT_EQ(v().transfer_rows[0].id, 2u);
  EXPECT_EQ(v().status_message, "Uploaded a.txt");
  EXPECT_TRUE(shows("Uploaded a.txt"));
  // With nothing open there is no folder to list again after the upload.
  EXPECT_FALSE(v().listing_busy);

  push(rp::TransferDone{2, "c1", std::unexpected(no_bucket())});
  frame();
  EXPECT_TRUE(v().transfer_rows.empty());
  EXPECT_EQ(v().error_message, no_bucket().message);
  EXPECT_FALSE(v().bucket_missing_id);  // c1 is no longer open
}

// The selection is c1 while the bucket belongs to c2. The missing-bucket mark and the error are
// cleared all the same, but no connect starts: the busy flag stays down and the generation stays
// at 0.
TEST_F(StoragePageTest, BucketCreatedForAnotherSelectionDoesNotReconnect) {
  v().create_bucket_busy = true;
  v().bucket_missing_id = "c2";
  v().error_message = "NoSuchBucket";
  push(rp::BucketCreated{"c2", {}});
  frame();
  EXPECT_FALSE(v().create_bucket_busy);
  EXPECT_FALSE(v().bucket_missing_id);
  EXPECT_FALSE(v().error_message);
  EXPECT_EQ(v().status_message, "Bucket created.");
  EXPECT_FALSE(v().connect_busy);
  EXPECT_EQ(v().browse_generation, 0u);

  v().create_bucket_busy = true;
  push(rp::BucketCreated{"c2", std::unexpected(Error(ErrorKind::Auth, "AccessDenied"))});
  frame();
  EXPECT_FALSE(v().create_bucket_busy);
  EXPECT_EQ(v().error_message, "AccessDenied");
}

TEST_F(StoragePageTest, AutotunedClampsTheParallelismAndShowsTheValueReceived) {
  struct Case {
    // The first number is what the measurement reported, the second what the view keeps: 0 is
    // raised to 1, 50 is lowered to 32, and 4 passes unchanged. The status line shows the first
    // number, before the limits were applied.
    std::uint32_t best;
    std::uint32_t parallelism;
    const char* shown;
  } cases[] = {{0, 1, "Autotune \xE2\x86\x92 parallel 0 ("}, {50, 32, "Autotune \xE2\x86\x92 parallel 50 ("},
               {4, 4, "Autotune \xE2\x86\x92 parallel 4 ("}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.best);
    open_c1();
    v().autotune_busy = true;
    push(rp::Autotuned{5, "c1", rp::Tuned{c.best, {{1, 1e6}, {2, 2e6}}}});
    frame();
    EXPECT_FALSE(v().autotune_busy);
    EXPECT_EQ(v().parallelism, c.parallelism);
    ASSERT_TRUE(v().status_message);
    EXPECT_TRUE(v().status_message->starts_with(c.shown)) << *v().status_message;
    // The samples as "parallel:rate", two spaces apart.
    EXPECT_NE(v().status_message->find(" (1:"), std::string::npos) << *v().status_message;
    EXPECT_NE(v().status_message->find("  2:"), std::string::npos) << *v().status_message;
  }
  v().autotune_busy = true;
  // Generation 4 against the open connection's 5: the reply is dropped and the tuning still counts
  // as running.
  push(rp::Autotuned{4, "c1", rp::Tuned{9, {}}});
  frame();
  EXPECT_TRUE(v().autotune_busy);
}

TEST_F(StoragePageTest, SpeedTestedAndOpDoneApplyOnlyToTheOpenConnection) {
  open_c1();
  v().speedtest_busy = v().op_busy = true;
  // Each of these two misses in one respect only: the first has the right generation but the wrong
  // connection, the second the right connection but generation 6. A newer generation is refused
  // like an older one, so the match has to be exact.
  push(rp::SpeedTested{5, "c2", SpeedResult{1, 2, 3}});
  push(rp::OpDone{6, "c1", std::string("Deleted a")});
  frame();
  EXPECT_TRUE(v().speedtest_busy);
  EXPECT_TRUE(v().op_busy);
  push(rp::SpeedTested{5, "c1", SpeedResult{1, 2, 3}});
  push(rp::OpDone{5, "c1", std::string("Deleted a")});
  frame();
  EXPECT_FALSE(v().speedtest_busy);
  EXPECT_FALSE(v().op_busy);
  ASSERT_TRUE(v().speed_result);
  // The three values of the result are the two rates and then the probe's size, so 3 is the size.
  EXPECT_EQ(v().speed_result->probe_bytes, 3u);
  EXPECT_EQ(v().status_message, "Deleted a");
  EXPECT_TRUE(v().listing_busy);  // the folder is listed again
}

TEST_F(StoragePageTest, FramesDrawWhatAFinishedTaskSentWithoutInput) {
  open_c1();
  RepaintRecorder recorder(app().repaint);
  // The count is read before the task starts. A task that finishes at once then still shows as a
  // later post, and the wait below cannot miss it.
  const auto seen = recorder.posts();
  auto task = []() -> boost::asio::awaitable<StorageReply> {
    co_return rp::OpDone{5, "c1", std::string("Renamed a")};
  };
  v().op_busy = true;
  // The task's result goes through the view's channel and a repaint is posted for it. One frame
  // after that post must be enough, so the reply has to be in the channel by the time the post is
  // seen.
  start_storage_task(v(), StorageSite{app().runtime->executor(), app().repaint}, task());
  ASSERT_TRUE(recorder.wait_for_post_after(seen));
  frame();
  EXPECT_TRUE(shows("Renamed a"));
  EXPECT_FALSE(v().op_busy);
}

TEST_F(StoragePageTest, ASendAfterTheViewWasRebuiltFailsQuietly) {
  auto gate = std::make_shared<std::promise<void>>();
  auto waited = gate->get_future().share();
  std::promise<bool> sent;
  auto sent_future = sent.get_future();
  // The sender is copied before the view is rebuilt, so it stays tied to the old view's channel,
  // as it would in a task already under way.
  auto tx = v().reply_tx;
  // The coroutine takes what it needs as parameters and captures nothing: parameters are kept in
  // the coroutine's own frame, while captures would live only as long as the lambda object.
  auto task = [](std::shared_future<void> waited, EventChannel<StorageReply>::Sender tx,
                 std::promise<bool>& sent) -> boost::asio::awaitable<void> {
    // Holds the push back until the gate opens, which happens only after the view has been
    // replaced. Without it the send could reach the old view while it still existed.
    waited.wait();
    sent.set_value(tx.push(rp::OpDone{0, "c1", std::string("late")}));
    co_return;
  };
  boost::asio::co_spawn(app().runtime->executor(), task(waited, tx, sent), boost::asio::detached);
  v() = init_storage_view("/tmp");  // the account changed
  gate->set_value();
  // The push reports false instead of throwing, and the new view never sees the message.
  EXPECT_FALSE(sent_future.get());
  frame();
  EXPECT_FALSE(v().status_message);
}

TEST_F(StoragePageTest, BusyFlagsAskForAFrameEvery120ms) {
  RepaintRecorder recorder(app().repaint);
  // The page alone, so no other view asks for frames of its own.
  auto page_frame = [&] {
    // Ends the wait at a time far beyond the 120 ms deadline, so that a deadline read after the
    // frame was asked for by that frame and is not left over from the one before.
    app().repaint.end_wait(f.clock().mono + 1h);
    f.run_frame_with([](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 800));
      ImGui::Begin("storage page");
      s3_tab_dialogs(a);
      ImGui::End();
    });
  };
  // The flags are raised one at a time through member pointers, so each must ask for frames by
  // itself. A busy flag added to the view needs an entry here to be covered.
  bool StorageView::* flags[] = {&StorageView::connect_busy,    &StorageView::listing_busy,
                                 &StorageView::speedtest_busy,  &StorageView::autotune_busy,
                                 &StorageView::create_bucket_busy, &StorageView::op_busy,
                                 &StorageView::upload_check_busy};
  for (auto flag : flags) {
    v().*flag = true;
    // Three frames in a row, because the request has to be made again on each frame and not only
    // when the flag first goes up.
    for (int i = 0; i < 3; ++i) {
      page_frame();
      EXPECT_EQ(recorder.deadline_from(f.clock().mono), 120ms);
    }
    v().*flag = false;
  }
  page_frame();
  EXPECT_FALSE(recorder.deadline_from(f.clock().mono));
}

// --- Confirmations ---

TEST_F(StoragePageTest, OneConfirmationShowsAtATimeByRank) {
  open_c1();
  // Two confirmations wait at once. The removal ranks above the download conflict, which is held
  // back and not lost: it appears once the removal is cancelled.
  v().pending_removal_id = "c2";
  DownloadRequest d;
  d.entry = entry("docs/a.txt");
  d.local_target = "/tmp/a.txt";
  v().local_conflict = d;
  frame();
  EXPECT_TRUE(shows("name-c2"));
  EXPECT_NE(app().items.find("s3.remove_integration_confirm"), nullptr);
  EXPECT_FALSE(shows("/tmp/a.txt"));
  frame();  // a new window takes a frame to size itself
  click_last("common.cancel");
  EXPECT_FALSE(v().pending_removal_id);
  frame();
  EXPECT_TRUE(shows("/tmp/a.txt"));
  EXPECT_NE(app().items.find("s3.keep_both"), nullptr);
  f.press(GLFW_KEY_ESCAPE);
  frame();
  EXPECT_FALSE(v().local_conflict);
}

TEST_F(StoragePageTest, EscapeBeatsADeleteClickInTheSameFrame) {
  open_c1();
  v().listing = {entry("a.txt"), entry("b.txt")};
  // The action takes an index into the listing, so 1 asks about b.txt.
  run_storage_action(v(), sa::AskDelete{1}, StorageSite{app().runtime->executor(), app().repaint});
  frame();
  EXPECT_TRUE(shows("Delete object?") || app().items.find("common.delete"));
  const KitItem* del = app().items.find("common.delete");
  ASSERT_NE(del, nullptr);
  f.move_mouse(del->rect.x + del->rect.width / 2, del->rect.y + del->rect.height / 2);
  frame();
  f.mouse_button(true);
  frame();
  // The release that would complete the click and the Escape key arrive in the same frame. Escape
  // has to win, and op_busy staying false shows that no delete was started.
  f.mouse_button(false);
  f.press(GLFW_KEY_ESCAPE);
  frame();
  EXPECT_FALSE(v().delete_pending);
  EXPECT_FALSE(v().op_busy);
}

TEST_F(StoragePageTest, AVanishedKeyShowsNoWindowAndEscapeEndsIt) {
  open_c1();
  v().listing = {entry("a.txt"), entry("b.txt")};
  // The index is turned into the entry's key when the question is asked. After the relisting,
  // index 0 is b.txt, and a window that went by the index would offer to delete the wrong object.
  run_storage_action(v(), sa::AskDelete{0}, StorageSite{app().runtime->executor(), app().repaint});
  v().listing = {entry("b.txt")};  // relisted: a.txt is gone, b.txt took its index
  frame();
  EXPECT_EQ(app().items.find("common.delete"), nullptr);
  // The question is still pending though no window shows it, so Escape must be able to end it
  // without one.
  EXPECT_TRUE(v().delete_pending);
  f.press(GLFW_KEY_ESCAPE);
  frame();
  EXPECT_FALSE(v().delete_pending);
}

TEST_F(StoragePageTest, ThePageChoosesNothingWhileAConfirmationWaits) {
  v().unsaved_prompt = true;
  v().editor_form = ConnectionForm{};
  v().editor_form->dirty = true;
  frame();
  const KitItem* add = app().items.find("s3.new_integration_button");
  ASSERT_NE(add, nullptr);
  EXPECT_FALSE(add->enabled);
  // The click succeeds as long as the item is found, even when it is greyed, so the effect has to
  // be judged from the form and the prompt afterwards.
  ASSERT_TRUE(f.click("s3.new_integration_button"));
  frame();
  EXPECT_TRUE(v().editor_form->dirty);  // not replaced by a new form
  EXPECT_TRUE(v().unsaved_prompt);
  // Keeping the edit closes only the prompt; the form and its unsaved changes stay.
  ASSERT_TRUE(f.click("s3.keep_editing"));
  frame();
  EXPECT_FALSE(v().unsaved_prompt);
  frame();
  // Still greyed: a new integration waits until the open editor is closed.
  ASSERT_NE(app().items.find("s3.new_integration_button"), nullptr);
  EXPECT_FALSE(app().items.find("s3.new_integration_button")->enabled);
  ASSERT_TRUE(f.click("s3.new_integration_button"));
  frame();
  EXPECT_TRUE(v().editor_form->dirty);
  EXPECT_FALSE(v().unsaved_prompt);
}

TEST_F(StoragePageTest, TheTransfersPanelHasAHeaderOnlyForMoreThanOneTransfer) {
  auto draw = [&] {
    f.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 600));
      ImGui::Begin("transfers");
      // The panel reports a click by writing to this action. Nothing is clicked here, so only the
      // items it draws are of interest.
      StorageAction action = sa::NoAction{};
      draw_transfers_panel(*a.storage, a.items, action);
      ImGui::End();
    });
  };
  draw();
  EXPECT_EQ(app().items.find("s3.cancel_all"), nullptr);
  v().transfer_rows.push_back(TransferRecord{});
  draw();
  EXPECT_EQ(app().items.find("s3.cancel_all"), nullptr);
  v().transfer_rows.push_back(TransferRecord{});
  // Gives the second row an id of its own, so the two do not share the default one.
  v().transfer_rows.back().id = 1;
  draw();
  EXPECT_NE(app().items.find("s3.cancel_all"), nullptr);
  EXPECT_TRUE(shows("Transfers (2)"));
}

// A zenity first on PATH that notes its arguments, waits while the test holds `gate` open, then
// prints `out` and exits with `status`.
struct UploadChooserStub {
  // The gate is a named pipe. The script first writes its arguments one to a line, then blocks
  // reading the pipe, so the test decides how long the chooser stays open.
  UploadChooserStub(const std::string& out, int status) {
    ::mkfifo((dir.path() + "/gate").c_str(), 0600);
    std::ofstream script(dir.path() + "/zenity");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir.path() << "/args'\n"
           << "read x < '" << dir.path() << "/gate'\n"
           << "printf '%s' '" << out << "'\nexit " << status << "\n";
    // Closed at once so that the whole script is on disk before anything can run it.
    script.close();
    ::chmod((dir.path() + "/zenity").c_str(), 0755);
  }
  // Opening a pipe for writing blocks until the script has opened it for reading. When this
  // returns, the arguments have therefore been written.
  void release() { std::ofstream(dir.path() + "/gate") << "go\n"; }
  std::string args() const { return quarn::testing::read_file_text(dir.path() + "/args"); }
  // Has to be declared before the PATH entry, whose initializer uses it. The usual directories
  // follow it there, so the stub is found before an installed zenity.
  quarn::testing::TempDir dir{"quarn-upload-chooser"};
  quarn::testing::ProcessEnv path{"PATH", (dir.path() + ":/usr/bin:/bin").c_str()};
};

TEST_F(StoragePageTest, TheUploadChooserRunsOffTheFrameAndItsAnswerIsTakenAtTheFrameStart) {
  struct Case {
    const char* name;
    bool folder;
    std::string out;
    int status;
  } cases[] = {{"a file picked", false, "/tmp/picked.txt\n", 0},
               {"a folder picked", true, "/tmp/picked\n", 0},
               {"cancelled", false, "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadChooserStub stub(c.out, c.status);
    RepaintRecorder recorder(app().repaint);
    v().error_message.reset();
    // Both arms are wrapped in StorageAction because the conditional operator needs one common
    // type.
    run_storage_action(v(), c.folder ? StorageAction(sa::UploadFolder{}) : StorageAction(sa::UploadFile{}),
                       StorageSite{app().runtime->executor(), app().repaint});
    ASSERT_TRUE(v().upload_picker.is_open());
    // The window keeps drawing while the chooser is open.
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_TRUE(v().upload_picker.is_open());
    // Read after the idle frames and before the release, so the post waited for comes from the
    // chooser's answer and not from those frames.
    const auto seen = recorder.posts();
    stub.release();
    ASSERT_TRUE(recorder.wait_for_post_after(seen));
    frame();
    EXPECT_FALSE(v().upload_picker.is_open());
    EXPECT_FALSE(v().upload_picker.take());  // taken by the frame
    // A cancelled chooser exits with status 1 and prints nothing; that is a choice of the user's
    // and must not show as an error.
    EXPECT_FALSE(v().error_message);
    EXPECT_EQ(stub.args().find("--directory") != std::string::npos, c.folder);
  }
}

TEST_F(StoragePageTest, WithoutAChooserTheUploadSaysSo) {
  // No program can be found on this PATH, so starting the chooser fails. The failure also comes
  // with a repaint, which is why the test can wait for a post before it looks at the message.
  quarn::testing::ProcessEnv bare("PATH", "/nonexistent");
  RepaintRecorder recorder(app().repaint);
  const auto seen = recorder.posts();
  run_storage_action(v(), sa::UploadFile{}, StorageSite{app().runtime->executor(), app().repaint});
  ASSERT_TRUE(recorder.wait_for_post_after(seen));
  frame();
  EXPECT_EQ(v().error_message, "file chooser not available (install zenity)");
}

TEST_F(StoragePageTest, LoadErrorShowsAboveTheBody) {
  v().load_error = "profile is locked \xE2\x80\x94 sign in (or reconnect) to unlock";
  frame();
  // The page puts a warning sign before the stored text, which itself stays as it was set.
  EXPECT_TRUE(shows("\xE2\x9A\xA0 profile is locked \xE2\x80\x94 sign in (or reconnect) to unlock"));
}

}  // namespace
}  // namespace quarn::gui
