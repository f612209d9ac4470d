// What the storage page's actions do to its state, the open connection's snapshot, the bond
// addresses, the transfers panel and the two path helpers.
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_paths.hpp"
#include "gui/pages/storage/storage_snapshot.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;

// Builds a listing entry whose name is the part of the key after the last slash. Without a slash,
// rfind gives npos and adding one wraps to 0, so the whole key is the name.
RemoteEntry listed(std::string key, bool folder = false) {
  RemoteEntry e;
  // The name has to be taken before the key is moved into the entry on the next line.
  e.name = key.substr(key.rfind('/') + 1);
  e.key = std::move(key);
  e.folder = folder;
  return e;
}

class StorageActionsTest : public ::testing::Test {
 protected:
  // The starting point for the tests: two saved connections, the first one selected and none open.
  // Positions 0 and 1 in the actions mean "c1" and "c2".
  StorageActionsTest() {
    s3::Profile a, b;
    a.id = "c1";
    b.id = "c2";
    v.saved_connections = {a, b};
    v.selected_id = "c1";
  }
  // Opens the selected connection by hand, without a network connect. Together with the
  // constructor's selection this meets the conditions of active_connection_snapshot, and
  // generation 3 gives the tests a known number to count from.
  void open_c1() {
    v.connected_id = "c1";
    v.open_client = s3::StorageClient{};
    v.browse_generation = 3;
  }
  // Work that an action starts on the site's executor waits until a test polls io. What is checked
  // right after act is therefore what the action did on the spot.
  void act(StorageAction a) { run_storage_action(v, std::move(a), site); }

  // Must stay declared before site: members are initialised in declaration order, and site takes
  // its executor from here.
  boost::asio::io_context io;
  StorageSite site{io.get_executor(), RepaintHandle{}};
  StorageView v;
};

TEST_F(StorageActionsTest, NavigationKeepsPathsWithoutTrailingSlashesAndRefusesDotSegments) {
  struct Case {
    const char* name;
    std::string start;
    StorageAction action;
    std::string path;
    bool refused;
  } cases[] = {
      {"up from a/b/c/", "a/b/c/", sa::GoUp{}, "a/b", false},
      {"up from a", "a", sa::GoUp{}, "", false},
      {"up from the root", "", sa::GoUp{}, "", false},
      {"open x at the root", "", sa::OpenFolder{"x"}, "x", false},
      {"open x in a/b//", "a/b//", sa::OpenFolder{"x"}, "a/b/x", false},
      {"open ..", "a", sa::OpenFolder{".."}, "a", true},
      {"open .", "a", sa::OpenFolder{"."}, "a", true},
      {"go to a/./b", "", sa::GoToPath{"a/./b"}, "", true},
      {"go to ../up", "x", sa::GoToPath{"../up"}, "x", true},
      {"go to a/b//", "", sa::GoToPath{"a/b//"}, "a/b", false},
      {"go to a..b", "", sa::GoToPath{"a..b/c"}, "a..b/c", false},
  };
  // The loop variable is not const because each row's action is moved out when it is run.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share the fixture's view, so the path and the old message are set afresh; otherwise
    // one refused row would make the next look refused too.
    v.current_path = c.start;
    v.error_message.reset();
    act(std::move(c.action));
    // A refused action leaves the path as it was. Only whole segments of one or two dots are
    // refused: "a..b/c" passes because its dots are part of a longer name.
    EXPECT_EQ(v.current_path, c.path);
    EXPECT_EQ(v.error_message.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(*v.error_message, "Use a folder name without \xE2\x80\x9C.\xE2\x80\x9D or \xE2\x80\x9C..\xE2\x80\x9D.");
    }
  }
}

// A task that waits until it is aborted.
boost::asio::awaitable<void> wait_for_abort() {
  // An hour is far longer than the test runs, so the task ends only by being aborted. The timer
  // uses the coroutine's own executor and moves only when io is polled.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(StorageActionsTest, CancellingTransfers) {
  // Cancelling everything reports its message even when there are no transfers.
  act(sa::CancelAllTransfers{});
  EXPECT_EQ(v.status_message, "All transfers canceled");

  v.status_message.reset();
  TransferRecord a, b;
  a.id = 4;
  b.id = 5;
  a.task = TagTask::spawn(io.get_executor(), wait_for_abort());
  b.task = TagTask::spawn(io.get_executor(), wait_for_abort());
  // Handles kept outside the rows: the view drops a row when it is cancelled, and these copies
  // still tell whether its task has ended.
  const TagTask a_task = a.task, b_task = b.task;
  v.transfer_rows = {a, b};
  // Runs both tasks up to their timer wait, so the cancellations below hit tasks that have really
  // started.
  io.poll();
  act(sa::CancelTransfer{9});  // finished already
  // An id without a row changes nothing and reports nothing, unlike cancelling all.
  EXPECT_FALSE(v.status_message);
  EXPECT_EQ(v.transfer_rows.size(), 2u);

  act(sa::CancelTransfer{4});
  // The abort reaches the coroutine only when io runs, so the task is polled before it is asked
  // whether it finished.
  io.poll();
  EXPECT_TRUE(a_task.finished());
  EXPECT_FALSE(b_task.finished());
  ASSERT_EQ(v.transfer_rows.size(), 1u);
  EXPECT_EQ(v.status_message, "Transfer canceled");

  act(sa::CancelAllTransfers{});
  io.poll();
  EXPECT_TRUE(b_task.finished());
  EXPECT_TRUE(v.transfer_rows.empty());
}

TEST_F(StorageActionsTest, DownloadNeedsAFolderToGoTo) {
  quarn::testing::TempDir dir("quarn-storage-dl");
  const std::string file = dir.path() + "/plain";
  // The temporary stream closes at the end of the statement, so the file is on disk before any
  // action looks for it.
  std::ofstream(file) << "x";
  std::ofstream(dir.path() + "/present.txt") << "x";
  struct Case {
    const char* name;
    std::string download_dir;
    RemoteEntry entry;
    const char* error;
    bool conflict;
  } cases[] = {
      {"empty folder setting", "  ", listed("docs", true), "Choose a download folder before starting the download.", false},
      {"a file, not a folder", file, listed("a.txt"), "The download destination must be a folder.", false},
      {"new name", dir.path(), listed("new.txt"), nullptr, false},
      {"name taken", dir.path(), listed("present.txt"), nullptr, true},
      {"unsafe name made safe", dir.path(), listed("dir/pre:sent"), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.download_dir = c.download_dir;
    v.listing = {c.entry};
    v.error_message.reset();
    v.local_conflict.reset();
    // The folder action runs for plain files as well, since these rows are about the destination
    // and the name clash, not about the entry's kind.
    act(sa::DownloadFolder{0});
    // A null error becomes an empty optional, so a row that expects none also fails on an
    // unexpected message.
    EXPECT_EQ(v.error_message, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    EXPECT_EQ(v.local_conflict.has_value(), c.conflict);
  }
  v.listing = {listed("present.txt")};
  // The listing has one entry, so position 1 is just past its end and is ignored.
  act(sa::DownloadFile{1});  // out of range
  EXPECT_FALSE(v.local_conflict);
  act(sa::DownloadFile{0});
  ASSERT_TRUE(v.local_conflict);
  EXPECT_EQ(v.local_conflict->local_target, dir.path() + "/present.txt");
  act(sa::CancelDownloadConflict{});
  EXPECT_FALSE(v.local_conflict);
}

TEST_F(StorageActionsTest, TheEditorOpensClosesAndAsksBeforeDroppingChanges) {
  v.editor_form = ConnectionForm{};
  v.editor_form->dirty = true;
  v.editor_form->name = "typed";
  v.error_message = "old";
  // The generation is counted from here: it rises once when the new form replaces the old one and
  // once when the form is discarded. Raising the prompt and going back to editing leave it alone.
  const auto gen = v.editor_generation;
  act(sa::NewConnection{});  // over a dirty form: replaced without asking
  ASSERT_TRUE(v.editor_form);
  EXPECT_TRUE(v.editor_form->name.empty());
  EXPECT_FALSE(v.editor_form->dirty);
  EXPECT_TRUE(v.editor_form->focus_name);
  EXPECT_EQ(v.editor_form->test_state, 2);
  EXPECT_FALSE(v.editor_form->provider_id.empty());
  EXPECT_FALSE(v.unsaved_prompt);
  EXPECT_FALSE(v.error_message);
  EXPECT_EQ(v.editor_generation, gen + 1);

  v.editor_form->dirty = true;
  act(sa::CloseEditor{});
  EXPECT_TRUE(v.unsaved_prompt);
  EXPECT_TRUE(v.editor_form);
  act(sa::KeepEditing{});
  EXPECT_FALSE(v.unsaved_prompt);
  // The form is still dirty after the user chose to keep editing, so closing asks again, and this
  // time the changes are dropped.
  act(sa::CloseEditor{});
  act(sa::DiscardChanges{});
  EXPECT_FALSE(v.editor_form);
  EXPECT_FALSE(v.unsaved_prompt);
  EXPECT_EQ(v.editor_generation, gen + 2);

  act(sa::DriveSignIn{});  // no form: nothing
  EXPECT_FALSE(v.editor_form);
}

TEST_F(StorageActionsTest, RenameAndNewFolderNamesAreChecked) {
  open_c1();
  v.listing = {listed("a.txt"), listed("b.txt")};
  act(sa::BeginRename{1});
  ASSERT_TRUE(v.rename_pending);
  EXPECT_EQ(v.rename_text, "b.txt");
  // Both kinds of slash, the parent folder's name and a blank name are refused, each with a
  // message and with the prompt left open for another try.
  for (const char* bad : {"a/b", "a\\b", "..", "  "}) {
    SCOPED_TRACE(bad);
    v.rename_text = bad;
    v.error_message.reset();
    act(sa::ConfirmRename{});
    EXPECT_TRUE(v.error_message);
    EXPECT_TRUE(v.rename_pending);  // the prompt stays
  }
  v.rename_text = "c.txt";
  act(sa::ConfirmRename{});
  // The prompt closes as soon as the name is accepted; io has not been polled, so it does not wait
  // for the rename to finish.
  EXPECT_FALSE(v.rename_pending);

  // The rename and delete prompts exclude each other: opening either one closes the other, checked
  // here in both directions.
  act(sa::AskDelete{0});
  act(sa::BeginRename{0});
  EXPECT_FALSE(v.delete_pending);
  act(sa::AskDelete{0});
  EXPECT_FALSE(v.rename_pending);
  ASSERT_TRUE(v.delete_pending);
  EXPECT_EQ(v.delete_pending->key, "a.txt");
  act(sa::AskDelete{7});  // out of range: the held entry stays
  EXPECT_EQ(v.delete_pending->key, "a.txt");

  act(sa::BeginNewFolder{});
  EXPECT_TRUE(v.new_folder_pending);
  // The name is still blank after the prompt opens, so confirming at once is refused and the
  // prompt stays.
  act(sa::ConfirmNewFolder{});
  EXPECT_EQ(v.error_message, "Enter a name.");
  EXPECT_TRUE(v.new_folder_pending);
  v.new_folder_text = "photos";
  act(sa::ConfirmNewFolder{});
  EXPECT_FALSE(v.new_folder_pending);
}

TEST_F(StorageActionsTest, SelectingTheConnectingIdKeepsTheConnectAnotherResetsIt) {
  v.connecting_id = "c1";
  v.connect_busy = true;
  v.browse_generation = 4;
  // Position 0 is "c1", which is already being connected, so the attempt goes on and the
  // generation stays at 4.
  act(sa::SelectConnection{0});
  EXPECT_EQ(v.connecting_id, "c1");
  EXPECT_TRUE(v.connect_busy);
  EXPECT_EQ(v.browse_generation, 4u);

  v.bucket_missing_id = "c1";
  v.transfer_rows.push_back(TransferRecord{});
  // Choosing another connection drops the attempt and moves the generation from 4 to 5, so a
  // snapshot taken earlier can be told from one taken now. The transfer rows survive the switch.
  act(sa::SelectConnection{1});
  EXPECT_FALSE(v.connecting_id);
  EXPECT_FALSE(v.connect_busy);
  EXPECT_EQ(v.browse_generation, 5u);
  EXPECT_EQ(v.selected_id, "c2");
  EXPECT_FALSE(v.bucket_missing_id);
  EXPECT_EQ(v.transfer_rows.size(), 1u);

  act(sa::SelectConnection{2});  // no such position
  EXPECT_EQ(v.selected_id, "c2");
}

TEST_F(StorageActionsTest, RemovalAsksForTheIdAndForgetsAnUnknownOne) {
  act(sa::AskRemoveConnection{1});
  EXPECT_EQ(v.pending_removal_id, "c2");
  // A position past the end clears the held id. This differs from AskDelete, where an invalid
  // position keeps the entry already held.
  act(sa::AskRemoveConnection{5});
  EXPECT_FALSE(v.pending_removal_id);
  act(sa::AskRemoveConnection{0});
  act(sa::CancelRemoveConnection{});
  EXPECT_FALSE(v.pending_removal_id);
}

TEST_F(StorageActionsTest, ResetClosesTheConnectionAndKeepsWhatOutlivesIt) {
  open_c1();
  v.connecting_id.reset();
  // Sets every flag in the chain at once; the reset clears all of them except create_bucket_busy.
  v.connections_collapsed = v.listing_busy = v.op_busy = v.upload_check_busy = v.create_bucket_busy = true;
  v.current_path = "a/b";
  v.listing = {listed("a/b/c")};
  v.remote_conflict = UploadRequest{};
  v.transfer_rows.push_back(TransferRecord{});
  v.status_message = "kept";
  v.bucket_missing_id = "c1";
  reset_storage_view(v);
  // The generation goes on from 3 to 4 and does not restart, so the closed connection's number is
  // not used again for the next one.
  EXPECT_EQ(v.browse_generation, 4u);
  EXPECT_FALSE(v.open_client);
  EXPECT_FALSE(v.connected_id);
  EXPECT_FALSE(v.connections_collapsed || v.listing_busy || v.op_busy || v.upload_check_busy);
  EXPECT_TRUE(v.create_bucket_busy);
  EXPECT_TRUE(v.current_path.empty());
  EXPECT_TRUE(v.listing.empty());
  EXPECT_FALSE(v.remote_conflict);
  // Transfers, the status message, the missing-bucket id and the selection do not belong to the
  // open connection, so they stay.
  EXPECT_EQ(v.transfer_rows.size(), 1u);
  EXPECT_EQ(v.status_message, "kept");
  EXPECT_EQ(v.bucket_missing_id, "c1");
  EXPECT_EQ(v.selected_id, "c1");
}

TEST_F(StorageActionsTest, TheSnapshotNeedsEveryConditionOfASettledOpenConnection) {
  open_c1();
  ASSERT_TRUE(active_connection_snapshot(v));
  EXPECT_EQ(active_connection_snapshot(v)->connection_id, "c1");
  EXPECT_EQ(active_connection_snapshot(v)->generation, 3u);
  struct Case {
    // Each function breaks one condition of a view that would otherwise give a snapshot, so a
    // failing row names the check that is gone.
    const char* name;
    std::function<void(StorageView&)> spoil;
  } cases[] = {
      {"not connected", [](StorageView& s) { s.connected_id.reset(); }},
      {"connect busy", [](StorageView& s) { s.connect_busy = true; }},
      {"nothing selected", [](StorageView& s) { s.selected_id.reset(); }},
      {"another selected", [](StorageView& s) { s.selected_id = "c2"; }},
      {"connecting", [](StorageView& s) { s.connecting_id = "c2"; }},
      {"no client", [](StorageView& s) { s.open_client.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh view per row, filled with just the three fields a snapshot needs, keeps one row's
    // damage out of the next.
    StorageView copy;
    copy.selected_id = v.selected_id;
    copy.connected_id = v.connected_id;
    copy.open_client = v.open_client;
    c.spoil(copy);
    EXPECT_FALSE(active_connection_snapshot(copy));
  }
  // Without a snapshot the speed test and the auto-tune start nothing.
  v.connect_busy = true;
  act(sa::RunSpeedTest{});
  act(sa::Autotune{});
  EXPECT_FALSE(v.speedtest_busy || v.autotune_busy);
  // With the obstacle removed the same action does start, which shows that it was the missing
  // snapshot that held it back. The busy flag is still set because io has not been polled.
  v.connect_busy = false;
  act(sa::RunSpeedTest{});
  EXPECT_TRUE(v.speedtest_busy);
}

TEST_F(StorageActionsTest, BondAddressesKeepTheChosenOrderAndSkipBadTexts) {
  // The last text is a valid address with a space in front: it is skipped and not trimmed. IPv4
  // and IPv6 may be mixed.
  v.bind_addresses = {"192.168.1.20", "not-an-address", "10.0.0.5", "fe80::1", " 10.0.0.6"};
  // The addresses are chosen but multiconnect is off, so none are used.
  EXPECT_TRUE(bond_addresses(v).empty());
  v.multiconnect = true;
  const auto got = bond_addresses(v);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].to_string(), "192.168.1.20");
  EXPECT_EQ(got[1].to_string(), "10.0.0.5");
  EXPECT_EQ(got[2].to_string(), "fe80::1");
}

class StorageViewLoad : public quarn::test::LocalStateTest {};

TEST_F(StorageViewLoad, TheSavedConnectionsFileDecidesTheListAndTheSelection) {
  set_active_account("alice");
  // A missing file is a normal first start: an empty list without a load error, and the defaults
  // for the rest.
  StorageView none = init_storage_view("/downloads");  // no file yet
  EXPECT_TRUE(none.saved_connections.empty());
  EXPECT_FALSE(none.selected_id);
  EXPECT_FALSE(none.load_error);
  EXPECT_EQ(none.download_dir, "/downloads");
  EXPECT_EQ(none.parallelism, 8u);
  EXPECT_FALSE(none.sort_by_size);
  EXPECT_TRUE(none.sort_ascending);

  ASSERT_TRUE(s3::save_s3_profiles({}));
  StorageView empty = init_storage_view("/downloads");
  EXPECT_TRUE(empty.saved_connections.empty());
  EXPECT_FALSE(empty.selected_id);
  EXPECT_FALSE(empty.load_error);

  s3::Profile a = s3::new_profile("a", "minio"), b = s3::new_profile("b", "minio");
  // The sign-in comes before the save, so that the file is sealed and the locked case further down
  // has something it can't read.
  sign_in("alice");
  ASSERT_TRUE(s3::save_s3_profiles({a, b}));
  StorageView two = init_storage_view("/downloads");
  ASSERT_EQ(two.saved_connections.size(), 2u);
  // With saved connections present, the first one is selected.
  EXPECT_EQ(two.selected_id, a.id);

  // Without the key the list is empty, as it is for a missing file, but load_error is set; this is
  // how the page can tell locked connections from none.
  derive_profile_key(std::nullopt);  // sealed, and the key gone
  StorageView locked = init_storage_view("/downloads");
  EXPECT_TRUE(locked.saved_connections.empty());
  EXPECT_FALSE(locked.selected_id);
  ASSERT_TRUE(locked.load_error);
  EXPECT_EQ(*locked.load_error, "profile is locked \xE2\x80\x94 sign in (or reconnect) to unlock");
}

TEST(StoragePaths, ChildPath) {
  struct Case {
    const char* dir;
    const char* name;
    // All slashes at the end of the folder shrink to one separator, so "x//" and "a" give "x/a"
    // and the root alone gives "/a". An empty folder adds no slash, and blanks in the name are
    // kept.
    const char* want;
  } cases[] = {{"", "a", "a"}, {"x/", "a", "x/a"}, {"x//", "a", "x/a"}, {"/", "a", "/a"},
               {"/x", " a ", "/x/ a "}, {"x/y", "a", "x/y/a"}};
  for (const Case& c : cases) EXPECT_EQ(child_path(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(StoragePaths, DetailRowsKeepOnlyTrimmedValues) {
  std::vector<std::pair<std::string, std::string>> rows;
  // A value that is blank after trimming adds no row at all, so the details never show a label
  // with nothing beside it.
  push_detail_row(rows, "Region", "   ");
  push_detail_row(rows, "Bucket", "");
  EXPECT_TRUE(rows.empty());
  // The bytes at the end are the UTF-8 form of an em space, so the trimming must know Unicode
  // blanks and not just ASCII ones. Blanks inside a value, as in "a b", stay.
  push_detail_row(rows, "Region", "  eu-west-1\xE2\x80\x83");
  push_detail_row(rows, "Prefix", "a b");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Region", "eu-west-1"}));
  EXPECT_EQ(rows[1].second, "a b");
}

}  // namespace
}  // namespace quarn::gui
