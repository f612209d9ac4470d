// The storage page's uploads and downloads against a real s3rver: the upload's name checked in the
// shown folder, files and folders stored under their keys and read back by BLAKE3, the conflict
// answers, ids and labels, folders downloaded below the chosen folder, and a cancel that leaves
// nothing behind; then the progress rows, the byte counter and an upload's name on their own.
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_transfers.hpp"
#include "gui/pages/tests/storage_world_fixture.hpp"
#include "core/async/stop_flag.hpp"
#include "core/clock.hpp"
#include "s3/gdrive_download.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::gui {
namespace storage_transfers_test {
namespace {

namespace fs = std::filesystem;
using quarn::testing::StorageWorld;

// Byte i is the seed plus i * 7 % 251, so seed 'r' gives 'r', then 'y' (+7), and at i = 36 's'
// (252 % 251 = 1). The pattern repeats after 251 bytes, a prime, so blocks of a power-of-two size
// that are swapped, lost or shifted change the digest. Different seeds keep the files of one test
// apart.
std::string bytes_of(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return out;
}

// Missing parent folders are made first, and an existing file is truncated. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the next step can read
// the file at once.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, not as a failure. The tests therefore
// compare the result with non-empty contents, and use fs::exists where a file has to be absent.
std::string read_local(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drives the page through its actions and then pumps frames until the page's own flags say the
// work is over. What the page did is checked through `store`, which also seeds the objects, so a
// wrong key or body cannot be hidden by the page's own reading of it.
class StorageTransfers : public StorageWorldTest {
 protected:
  // A fatal failure in the base's SetUp only leaves that function, so it has to be asked for here;
  // going on would build a store on a world that did not come up.
  void SetUp() override {
    StorageWorldTest::SetUp();
    if (HasFatalFailure()) return;
    store = s3_store();
    local = fs::path(world.scratch()) / "picked";
    fs::create_directories(local);
  }
  // The store's connections belong to the application's runtime: they go first.
  void TearDown() override {
    store.reset();
    StorageWorldTest::TearDown();
  }
  // The S3 connection open with `prefix` as its root prefix, showing `path`.
  void open(const std::string& prefix = "", const std::string& path = "") {
    // The prefix goes into the saved connection before the connect action runs, since that action
    // is given no more than the entry's position.
    v().saved_connections[position(StorageWorld::S3_ID)].prefix = prefix;
    run_storage_action(v(), sa::Connect{position(StorageWorld::S3_ID)}, site());
    // Connecting is followed by a first listing, so both busy flags have to fall. The ASSERTs here
    // only leave this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().connect_busy && !v().listing_busy; }))
        << v().error_message.value_or("");
    ASSERT_EQ(v().connected_id, StorageWorld::S3_ID) << v().error_message.value_or("");
    if (path.empty()) return;
    run_storage_action(v(), sa::GoToPath{path}, site());
    ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  }
  // True as well when the check stopped at a name conflict, because then no row exists and nothing
  // is busy. A test that cares which way it went has to look at remote_conflict or error_message
  // afterwards.
  bool settled() { return !v().upload_check_busy && v().transfer_rows.empty() && !v().listing_busy; }
  // Picks `path` for upload and waits until the check and any upload it started are over.
  void pick(const fs::path& path, bool folder) {
    // The check marks itself busy before this call returns, so the wait below cannot pass on the
    // idle state from before the pick.
    spawn_destination_check(v(), path.string(), folder, site());
    ASSERT_TRUE(frames_until([&] { return settled(); })) << v().error_message.value_or("");
  }
  // A failed listing is recorded as a test failure and gives an empty vector, so a test that
  // expects no keys cannot pass on a listing that did not work.
  std::vector<std::string> keys(const std::string& prefix = "") {
    auto listed = run(quarn::testing::list_objects(*store, prefix));
    EXPECT_TRUE(listed) << listed.error().message;
    std::vector<std::string> out;
    if (listed)
      for (const auto& o : *listed) out.push_back(o.key);
    // Sorted, so the expected vectors can be written out in byte order whatever order the listing
    // came in.
    std::ranges::sort(out);
    return out;
  }
  // A failed read is recorded with its key and gives an empty string; the test goes on to its
  // other expectations.
  std::string object(const std::string& key) {
    auto read = run(quarn::testing::read_object(*store, key));
    EXPECT_TRUE(read) << key << ": " << read.error().message;
    return read ? *read : std::string();
  }
  // Returned by value, so the entry stays usable after a new listing replaces the page's vector.
  RemoteEntry listed(const std::string& key) { return v().listing[index_of(key)]; }

  // The tests' own way to the server, beside the client the page opens. The fault-injecting stores
  // below wrap it and are then put in place of the page's backend.
  std::shared_ptr<s3::ObjectStore> store;
  // Holds the files a test picks for upload. Downloads go elsewhere in the scratch folder, so the
  // two cannot be mixed up.
  fs::path local;
};

// The name is looked up as root prefix, shown folder and name joined: "team", "docs" and
// "report.pdf" make team/docs/report.pdf. The objects are put before the page opens, so they are
// there for both the listing and the check.
TEST_F(StorageTransfers, TheCheckLooksTheNameUpInTheShownFolderUnderTheRootPrefix) {
  put(*store, "team/docs/report.pdf", "old");
  put(*store, "team/docs/photos/a.jpg", "a");
  put(*store, "team/docs/exact", "x");
  ASSERT_NO_FATAL_FAILURE(open("team", "docs"));
  struct Case {
    const char* picked;
    bool folder;
    bool taken;
  };
  const Case cases[] = {
      {"report.pdf", false, true},  // HEAD of team/docs/report.pdf
      {"photos", true, true},       // no object photos, but photos/a.jpg below it
      {"photos", false, false},     // a file photos is free
      {"exact", true, true},        // an object named exactly so, without a listing
      {"other.pdf", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.picked) + (c.folder ? " (folder)" : ""));
    // The check ends in a conflict or an upload; the name picked holds nothing to upload, so a free
    // name ends in the upload's error and a taken one in the confirmation.
    spawn_destination_check(v(), (local / "nothing" / c.picked).string(), c.folder, site());
    // Asserted before a frame has run: the flag and the status are set by the call itself, which
    // is what lets settled() be polled straight after it.
    EXPECT_TRUE(v().upload_check_busy);
    EXPECT_EQ(v().status_message, "Checking the destination\xE2\x80\xA6");
    ASSERT_TRUE(frames_until([&] { return settled(); }));
    // Exactly one of the two outcomes may show: a taken name leaves a conflict and no error, a
    // free one an error and no conflict.
    EXPECT_EQ(v().remote_conflict.has_value(), c.taken);
    if (v().remote_conflict) {
      EXPECT_EQ(v().remote_conflict->remote_name, c.picked);
    }
    EXPECT_EQ(v().error_message.has_value(), !c.taken);
    // Both dismissals run whichever way the case ended, so neither a conflict nor an error is
    // carried over into the next case.
    run_storage_action(v(), sa::CancelUploadConflict{}, site());
    run_storage_action(v(), sa::DismissError{}, site());
  }
  // Finding the name taken must leave the object as it was; nothing in the loop confirmed a
  // replacement.
  EXPECT_EQ(object("team/docs/report.pdf"), "old");
}

TEST_F(StorageTransfers, FilesAndFoldersLandUnderTheirKeys) {
  const std::string report = bytes_of(9 << 20, 'r');  // above one put: the multipart road
  // The 9 MiB file goes through the multipart writer, while the two photos of a few thousand bytes
  // are small enough for single puts, so one test covers both ways.
  write_file(local / "report.pdf", report);
  write_file(local / "photos" / "a" / "x.jpg", bytes_of(3000, 'x'));
  write_file(local / "photos" / "y.jpg", bytes_of(2000, 'y'));
  // Puts an object below team/docs, so the folder exists on the server before the page is sent to
  // it.
  put(*store, "team/docs/.keep", "");
  ASSERT_NO_FATAL_FAILURE(open("team", "docs"));
  ASSERT_NO_FATAL_FAILURE(pick(local / "report.pdf", false));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  EXPECT_EQ(v().status_message, "Uploaded report.pdf");
  EXPECT_EQ(digest(object("team/docs/report.pdf")), digest(report));

  // Reopened without a root prefix, so the folder's keys start at the bucket's root:
  // photos/a/x.jpg, not team/docs/photos/a/x.jpg.
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(pick(local / "photos", true));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  EXPECT_EQ(v().status_message, "Uploaded 2 file(s) from photos/");
  // The whole key list is compared, so a flattened path, a doubled folder name or a stray marker
  // object would show here.
  EXPECT_EQ(keys("photos/"), (std::vector<std::string>{"photos/a/x.jpg", "photos/y.jpg"}));
  EXPECT_EQ(digest(object("photos/a/x.jpg")), digest(bytes_of(3000, 'x')));
  EXPECT_EQ(digest(object("photos/y.jpg")), digest(bytes_of(2000, 'y')));
  // The listing after the upload shows the new folder.
  EXPECT_TRUE(std::ranges::any_of(v().listing, [](const RemoteEntry& e) { return e.folder && e.name == "photos"; }));
}

// Two ways to have no files: a folder that is really empty, and one that holds nothing but a link
// to another folder.
TEST_F(StorageTransfers, AFolderWithoutFilesHasNothingToUpload) {
  fs::create_directories(local / "empty");
  fs::create_directories(local / "links" );
  fs::create_directories(local / "elsewhere");
  // The link's target does hold a file. If the walk followed the link, "links" would have one file
  // to upload and the expected error would not come.
  write_file(local / "elsewhere" / "f.txt", "f");
  fs::create_directory_symlink(local / "elsewhere", local / "links" / "to");
  ASSERT_NO_FATAL_FAILURE(open());
  for (const char* name : {"empty", "links"}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(pick(local / name, true));
    // The message names the full local path, not just the folder's last step.
    EXPECT_EQ(v().error_message, (local / name).string() + " has no files to upload");
    EXPECT_EQ(keys(std::string(name) + "/"), std::vector<std::string>{});
  }
}

TEST_F(StorageTransfers, ReplaceOverwritesAndKeepBothTakesANumberedName) {
  put(*store, "report.pdf", "old");
  write_file(local / "report.pdf", "new");
  ASSERT_NO_FATAL_FAILURE(open());
  // Stops at the conflict: pick() counts a waiting question as settled, and the upload begins only
  // with the answer given below.
  ASSERT_NO_FATAL_FAILURE(pick(local / "report.pdf", false));
  ASSERT_TRUE(v().remote_conflict);
  run_storage_action(v(), sa::ReplaceRemote{}, site());
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  EXPECT_EQ(object("report.pdf"), "new");

  // New contents for the second round, so the two objects can be told apart at the end: "new" from
  // the replacement, "newer" from the numbered copy.
  write_file(local / "report.pdf", "newer");
  ASSERT_NO_FATAL_FAILURE(pick(local / "report.pdf", false));
  ASSERT_TRUE(v().remote_conflict);
  run_storage_action(v(), sa::KeepBothRemote{}, site());
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  // The number goes before the extension, and the status names the object that was really written,
  // not the file that was picked.
  EXPECT_EQ(v().status_message, "Uploaded report (1).pdf");
  EXPECT_EQ(object("report.pdf"), "new");
  EXPECT_EQ(object("report (1).pdf"), "newer");
}

TEST_F(StorageTransfers, IdsRunOnAcrossUploadsAndDownloadsAndAGoneConnectionIsLabelledS3) {
  put(*store, "a.txt", "alpha");
  write_file(local / "b.txt", "bravo");
  ASSERT_NO_FATAL_FAILURE(open());
  // Read before either transfer starts; the upload has to take this id and the download the next
  // one, so both draw on one counter.
  const std::uint64_t first = v().next_transfer_id;
  UploadRequest up{(local / "b.txt").string(), "", "b.txt", false};
  // Spawned directly, without the destination check. The row is in place when the call returns,
  // and since no frame runs before the second spawn, the upload's row is still there to be counted
  // with the download's.
  spawn_s3_upload(v(), up, site());
  ASSERT_EQ(v().transfer_rows.size(), 1u);
  EXPECT_EQ(v().transfer_rows[0].id, first);
  EXPECT_EQ(v().transfer_rows[0].title, "Uploading b.txt");
  EXPECT_EQ(v().transfer_rows[0].connection_label, world.saved(StorageWorld::S3_ID).name);
  EXPECT_TRUE(v().transfer_rows[0].upload);
  // The saved connection is gone from the list while it stays open.
  v().saved_connections.erase(v().saved_connections.begin() + static_cast<long>(position(StorageWorld::S3_ID)));
  spawn_s3_download(v(), DownloadRequest{listed("a.txt"), (fs::path(world.scratch()) / "a.txt").string(), ""}, site());
  ASSERT_EQ(v().transfer_rows.size(), 2u);
  EXPECT_EQ(v().transfer_rows[1].id, first + 1);
  EXPECT_EQ(v().transfer_rows[1].title, "Downloading a.txt");
  // The label is looked up among the saved connections when the row is made. With the entry erased
  // there is no name to find, and the fixed "S3" stands in.
  EXPECT_EQ(v().transfer_rows[1].connection_label, "S3");
  EXPECT_FALSE(v().transfer_rows[1].upload);
  // The total is known as soon as the row exists: 5, the length of "alpha".
  EXPECT_EQ(v().transfer_rows[1].progress->read().total, 5u);
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  EXPECT_EQ(read_local(fs::path(world.scratch()) / "a.txt"), "alpha");
  EXPECT_EQ(object("b.txt"), "bravo");
}

TEST_F(StorageTransfers, AFolderDownloadsBelowTheChosenFolder) {
  put(*store, "team/photos/2024/a.jpg", bytes_of(5000, 'a'));
  put(*store, "team/photos/b.jpg", "b");
  put(*store, "team/marked/.keep", "");
  // Both names are a_b on disk, since the colon is replaced by an underscore. This pair sets up
  // the clash checked further down.
  put(*store, "team/colon/a:b", "colon");
  put(*store, "team/colon/a_b", "underscore");
  ASSERT_NO_FATAL_FAILURE(open("team"));
  const fs::path dl = fs::path(world.scratch()) / "dl";
  fs::create_directories(dl);
  v().download_dir = dl.string();
  // The listing is searched by full key, root prefix included, while the title and the status show
  // only "photos/".
  run_storage_action(v(), sa::DownloadFolder{index_of("team/photos")}, site());
  ASSERT_EQ(v().transfer_rows.size(), 1u);
  EXPECT_EQ(v().transfer_rows[0].title, "Downloading photos/");
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty() && !v().listing_busy; }));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  // Counts the two objects below photos/, one of them a level deeper, and names the local folder
  // that was made inside the chosen one.
  EXPECT_EQ(v().status_message, "Saved 2 object(s) from photos/ \xE2\x86\x92 " + (dl / "photos").string());
  EXPECT_EQ(digest(read_local(dl / "photos" / "2024" / "a.jpg")), digest(bytes_of(5000, 'a')));
  EXPECT_EQ(read_local(dl / "photos" / "b.jpg"), "b");

  // Only the marker: nothing to save, and no failure.
  run_storage_action(v(), sa::DownloadFolder{index_of("team/marked")}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty() && !v().listing_busy; }));
  // The .keep object is skipped both as a file and in the count, so the folder ends with 0 saved
  // and an ordinary status.
  EXPECT_EQ(v().status_message, "Saved 0 object(s) from marked/ \xE2\x86\x92 " + (dl / "marked").string());

  // Two keys that make one local name both arrive, the later under a numbered name.
  run_storage_action(v(), sa::DownloadFolder{index_of("team/colon")}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty() && !v().listing_busy; }));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  // ':' (0x3A) sorts before '_' (0x5F), so a:b is listed first and takes the plain name; a_b finds
  // it used and becomes "a_b (1)".
  EXPECT_EQ(read_local(dl / "colon" / "a_b"), "colon");
  EXPECT_EQ(read_local(dl / "colon" / "a_b (1)"), "underscore");

  // A folder the listing showed that has gone meanwhile.
  RemoteEntry gone{"team/vanished", "vanished", 0, true, std::nullopt};
  // The entry is made by hand, since a listing would not show the folder. No objects at all is an
  // error here, unlike the marker-only folder above, which had one object.
  spawn_s3_download(v(), DownloadRequest{gone, (dl / "vanished").string(), "vanished"}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  EXPECT_EQ(v().error_message, "no objects under 'vanished'");
  // The failure comes without a local folder being left behind.
  EXPECT_FALSE(fs::exists(dl / "vanished"));
}

// A store whose second multipart write waits until the task is dropped: the upload is mid-file
// when the test cancels it.
class HeldStore : public quarn::testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;
  // Hands out the real writer inside one that holds. A failure to start is passed on as it is, so
  // the wrapper adds no error of its own at this point.
  boost::asio::awaitable<Result<std::unique_ptr<s3::MultipartWriter>>> start_multipart(std::string key,
                                                                                      std::size_t in_flight) override {
    auto started = co_await FaultyObjectStore::start_multipart(std::move(key), in_flight);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return std::unique_ptr<s3::MultipartWriter>(std::make_unique<Writer>(std::move(*started), held));
  }
  // Set once the held write is reached.
  std::shared_ptr<std::promise<void>> held = std::make_shared<std::promise<void>>();
  // Has to stay declared after `held`: members are initialised in order, and this one takes its
  // future from that promise. A promise gives out its future once, so it is fetched here and kept.
  std::future<void> reached = held->get_future();

 private:
  // Shares the promise through a shared_ptr, so a writer still inside a dropped task does not
  // depend on the store object being alive.
  struct Writer : s3::MultipartWriter {
    Writer(std::unique_ptr<s3::MultipartWriter> inner, std::shared_ptr<std::promise<void>> held)
        : inner(std::move(inner)), held(std::move(held)) {}
    boost::asio::awaitable<Result<void>> write(std::string bytes) override {
      // The first write goes through, so the server holds part of the file by the time of the
      // cancel. The second reports itself and stops. One store serves one held upload, because a
      // second set_value on the same promise would throw.
      if (writes++ == 0) co_return co_await inner->write(std::move(bytes));
      held->set_value();
      // The hour is only a bound well past the test's own waits. A cancel ends the wait with an
      // exception from use_awaitable, so the error return below is reached only if the timer
      // really runs out.
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
      co_return fail(ErrorKind::Io, "held write ended");
    }
    boost::asio::awaitable<Result<void>> wait_in_flight(std::size_t n) override { return inner->wait_in_flight(n); }
    // Passed on, as is abort, so that whichever ending the upload chooses reaches the server's
    // multipart upload and not just the wrapper.
    boost::asio::awaitable<Result<void>> finish() override { return inner->finish(); }
    boost::asio::awaitable<Result<void>> abort() override { return inner->abort(); }
    std::unique_ptr<s3::MultipartWriter> inner;
    std::shared_ptr<std::promise<void>> held;
    int writes = 0;
  };
};

TEST_F(StorageTransfers, ACancelMidFileSendsNoReplyAndLeavesNoObject) {
  // 20 MiB, so the file takes more than one multipart write; with a single write the held point
  // would never be reached and the wait below would time out.
  write_file(local / "big.bin", bytes_of(20 << 20, 'b'));
  ASSERT_NO_FATAL_FAILURE(open());
  auto held = std::make_shared<HeldStore>(store);
  // Swapped after the connect and before the spawn, so the listing used the ordinary store and the
  // upload uses this one. The conversion to the base pointer picks the backend's object store
  // alternative.
  v().open_client->backend = std::shared_ptr<s3::ObjectStore>(held);
  spawn_s3_upload(v(), UploadRequest{(local / "big.bin").string(), "", "big.bin", false}, site());
  ASSERT_EQ(v().transfer_rows.size(), 1u);
  const std::uint64_t id = v().transfer_rows[0].id;
  // Blocks the test's thread without running frames; the upload moves on the runtime's threads
  // meanwhile. After this the cancel is known to fall in the middle of the file.
  ASSERT_EQ(held->reached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  run_storage_action(v(), sa::CancelTransfer{id}, site());
  // The action removes the row itself; no frame has run since.
  EXPECT_TRUE(v().transfer_rows.empty());
  EXPECT_EQ(v().status_message, "Transfer canceled");
  // A listing started after the cancel comes back; no reply of the upload came before it.
  run_storage_action(v(), sa::RefreshListing{}, site());
  ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
  // Unchanged after the frames of the refresh: a late reply from the upload would have replaced
  // the text or set an error.
  EXPECT_EQ(v().status_message, "Transfer canceled");
  EXPECT_FALSE(v().error_message);
  // An unfinished multipart upload does not appear in an object listing, so a key here would mean
  // that the cancelled file had been completed.
  EXPECT_EQ(keys("big"), std::vector<std::string>{});
}

// A store whose gets open but hold their bodies until the task is dropped: a download is under way
// when the test cancels it.
class HeldBodyStore : public quarn::testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;
  // The real get is opened first, so a key that does not exist still fails in the usual way and
  // only the body is held.
  boost::asio::awaitable<Result<std::unique_ptr<s3::ChunkStream>>> get(std::string key,
                                                                      std::optional<s3::GetRange> range) override {
    auto opened = co_await FaultyObjectStore::get(std::move(key), range);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::unique_ptr<s3::ChunkStream>(std::make_unique<Held>(std::move(*opened), signal));
  }
  // Ready once a body is held.
  std::future<void> reached() { return signal->promise.get_future(); }

 private:
  // Several bodies may be held at once and a promise takes just one value, so the flag lets the
  // first arrival set it and the others pass.
  struct Signal {
    std::promise<void> promise;
    std::once_flag once;
  };
  struct Held : s3::ChunkStream {
    Held(std::unique_ptr<s3::ChunkStream> inner, std::shared_ptr<Signal> signal)
        : inner(std::move(inner)), signal(std::move(signal)) {}
    // Never asks the inner stream for data: the download has an open body but does not receive a
    // byte. As with the held write, a cancel ends the wait by an exception.
    boost::asio::awaitable<Result<std::string>> next() override {
      std::call_once(signal->once, [&] { signal->promise.set_value(); });
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
      co_return fail(ErrorKind::Io, "held body ended");
    }
    // Built on next(), so a reader that appends to its own buffer is held just like one that takes
    // pieces.
    boost::asio::awaitable<Result<std::size_t>> next_into(std::string& out) override {
      auto piece = co_await next();
      if (!piece) co_return std::unexpected(std::move(piece.error()));
      out += *piece;
      co_return piece->size();
    }
    std::unique_ptr<s3::ChunkStream> inner;
    std::shared_ptr<Signal> signal;
  };
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
};

TEST_F(StorageTransfers, ACancelledDownloadLeavesTheTargetUntouched) {
  put(*store, "a.bin", bytes_of(1 << 20, 'n'));
  put(*store, "photos/b.jpg", "b");
  const fs::path dl = fs::path(world.scratch()) / "dl";
  // The target exists already, which forces the conflict question and gives the test something
  // that a careless cancel could destroy.
  write_file(dl / "a.bin", "the old one");
  ASSERT_NO_FATAL_FAILURE(open());
  v().download_dir = dl.string();
  struct Case {
    const char* what;
    std::function<void()> start;
  };
  // The file case has to pass through the conflict answer to get started; the folder case starts
  // at once. Both must leave the download folder exactly as it was.
  const Case cases[] = {
      {"a file over an existing one",
       [&] {
         run_storage_action(v(), sa::DownloadFile{index_of("a.bin")}, site());
         ASSERT_TRUE(v().local_conflict);
         run_storage_action(v(), sa::ReplaceLocal{}, site());
       }},
      {"a folder", [&] { run_storage_action(v(), sa::DownloadFolder{index_of("photos")}, site()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, because its signal fires once; a reused one would report the
    // second download as under way before it was.
    auto held = std::make_shared<HeldBodyStore>(store);
    // Taken before the download starts and kept, since get_future may be called once for each
    // promise.
    auto reached = held->reached();
    v().open_client->backend = std::shared_ptr<s3::ObjectStore>(held);
    // An ASSERT inside the lambda leaves only the lambda, so the failure is caught here and ends
    // the test.
    ASSERT_NO_FATAL_FAILURE(c.start());
    ASSERT_EQ(v().transfer_rows.size(), 1u);
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Copied out before the cancel, because the action removes the row that holds the handle.
    const TagTask job = v().transfer_rows[0].task;
    run_storage_action(v(), sa::CancelAllTransfers{}, site());
    EXPECT_TRUE(v().transfer_rows.empty());
    // The aborted job ends without a word to the page (nothing to wait on but its handle).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!job.finished() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    // The files are looked at only after the job is finished; until then it may still be removing
    // its temporary.
    ASSERT_TRUE(job.finished());
    // A listing started after that comes back; no reply of the download came before it.
    run_storage_action(v(), sa::RefreshListing{}, site());
    ASSERT_TRUE(frames_until([&] { return !v().listing_busy; }));
    EXPECT_EQ(v().status_message, "All transfers canceled");
    EXPECT_FALSE(v().error_message) << *v().error_message;
    // The job let go of its temporary as it ended; the old file was never touched.
    EXPECT_EQ(read_local(dl / "a.bin"), "the old one");
    std::vector<std::string> left;
    // Folders are listed as well as files, so a leftover "photos" folder would fail the comparison
    // just as a partial file would.
    for (const auto& e : fs::recursive_directory_iterator(dl)) left.push_back(fs::relative(e.path(), dl).string());
    std::ranges::sort(left);
    EXPECT_EQ(left, std::vector<std::string>{"a.bin"});
  }
}

// A store that lists photos/up/x as photos/../x (a key s3rver would not keep) and reads it back.
class DotDotStore : public quarn::testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;
  static constexpr const char* SHOWN = "photos/../x";
  static constexpr const char* STORED = "photos/up/x";
  // The shown key is turned back into the stored one, so the download can ask for exactly what the
  // listing gave it and still get a body.
  boost::asio::awaitable<Result<std::unique_ptr<s3::ChunkStream>>> get(std::string key,
                                                                      std::optional<s3::GetRange> range) override {
    return FaultyObjectStore::get(key == SHOWN ? STORED : key, range);
  }
  boost::asio::awaitable<Result<s3::ObjectInfo>> head(std::string key) override {
    return FaultyObjectStore::head(key == SHOWN ? STORED : key);
  }
  std::unique_ptr<s3::ObjectPages> list_all(std::string prefix, std::size_t page_size) override {
    return std::make_unique<Pages>(FaultyObjectStore::list_all(std::move(prefix), page_size));
  }

 private:
  struct Pages : s3::ObjectPages {
    explicit Pages(std::unique_ptr<s3::ObjectPages> inner) : inner(std::move(inner)) {}
    // Renames within each page as it passes. The double test is needed because a page can be an
    // error, or an empty optional at the end of the listing; neither has a vector to walk.
    boost::asio::awaitable<Result<std::optional<std::vector<s3::ObjectInfo>>>> next() override {
      auto page = co_await inner->next();
      if (page && *page)
        for (s3::ObjectInfo& o : **page)
          if (o.key == STORED) o.key = SHOWN;
      co_return page;
    }
    std::unique_ptr<s3::ObjectPages> inner;
  };
};

TEST_F(StorageTransfers, AKeyWithADotDotStepLandsInsideTheChosenFolder) {
  put(*store, DotDotStore::STORED, "climbing");
  put(*store, "photos/a.jpg", "a");
  const fs::path dl = fs::path(world.scratch()) / "dl";
  fs::create_directories(dl);
  ASSERT_NO_FATAL_FAILURE(open());
  // Put in after the connect: the page's own listing comes from the real server, and only the
  // download's walk below photos/ sees the climbing key.
  v().open_client->backend = std::shared_ptr<s3::ObjectStore>(std::make_shared<DotDotStore>(store));
  v().download_dir = dl.string();
  run_storage_action(v(), sa::DownloadFolder{index_of("photos")}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  // The ".." step is replaced by the name download.bin, here as a folder, so photos/../x is saved
  // as photos/download.bin/x and its contents still arrive.
  EXPECT_EQ(read_local(dl / "photos" / "download.bin" / "x"), "climbing");
  EXPECT_EQ(read_local(dl / "photos" / "a.jpg"), "a");
  // This is where the file would be if ".." had been followed: one step up from dl/photos.
  EXPECT_FALSE(fs::exists(dl / "x"));
}

TEST_F(StorageTransfers, AReplacedFileCutOffMidBodyKeepsTheOldOneAndNoPartial) {
  put(*store, "a.bin", bytes_of(1 << 20, 'n'));
  put(*store, "broken/c.jpg", "c");
  put(*store, "broken/sub/d.jpg", "d");
  const fs::path dl = fs::path(world.scratch()) / "dl";
  write_file(dl / "a.bin", "the old one");
  ASSERT_NO_FATAL_FAILURE(open());
  auto faulty = std::make_shared<quarn::testing::FaultyObjectStore>(store);
  // The first get fails, and that is the one for a.bin, as the conflict question is answered from
  // the local folder before the transfer starts.
  faulty->fail_nth(quarn::testing::FaultyObjectStore::Op::Get, 1);
  v().open_client->backend = std::shared_ptr<s3::ObjectStore>(faulty);
  v().download_dir = dl.string();
  run_storage_action(v(), sa::DownloadFile{index_of("a.bin")}, site());
  ASSERT_TRUE(v().local_conflict);
  run_storage_action(v(), sa::ReplaceLocal{}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  EXPECT_EQ(v().error_message, "injected fault");
  EXPECT_EQ(read_local(dl / "a.bin"), "the old one");
  // Bytes are gathered in a file beside the target with ".partial" added to its name. The old file
  // can only be lost at the final rename, so a failure before that has just the partial to remove.
  EXPECT_FALSE(fs::exists(dl / "a.bin.partial"));

  // Keep both proposes "a (1).bin"; something that takes that name before the download ends stays.
  faulty->clear_faults();
  run_storage_action(v(), sa::DownloadFile{index_of("a.bin")}, site());
  ASSERT_TRUE(v().local_conflict);
  run_storage_action(v(), sa::KeepBothLocal{}, site());
  ASSERT_EQ(v().transfer_rows.size(), 1u);
  // Takes the proposed name after it was chosen and before any frame has run. The name was free
  // when the answer was given, so only the last step can notice.
  write_file(dl / "a (1).bin", "came meanwhile");
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  ASSERT_TRUE(v().error_message);
  // The error comes from the closing rename, which refuses a taken name and does not overwrite it.
  // The partial is removed all the same, as checked below.
  EXPECT_TRUE(v().error_message->starts_with("rename ")) << *v().error_message;
  EXPECT_EQ(read_local(dl / "a (1).bin"), "came meanwhile");
  EXPECT_FALSE(fs::exists(dl / "a (1).bin.partial"));
  // With the name still free it arrives there.
  fs::remove(dl / "a (1).bin");
  // Clears the rename error, so that the check for no error further down speaks about this
  // download alone.
  run_storage_action(v(), sa::DismissError{}, site());
  run_storage_action(v(), sa::DownloadFile{index_of("a.bin")}, site());
  run_storage_action(v(), sa::KeepBothLocal{}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  EXPECT_EQ(digest(read_local(dl / "a (1).bin")), digest(bytes_of(1 << 20, 'n')));

  // A folder whose files all fail leaves none of the folders it made for them.
  faulty->fail_key("broken/c.jpg");
  faulty->fail_key("broken/sub/d.jpg");
  run_storage_action(v(), sa::DownloadFolder{index_of("broken")}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  EXPECT_EQ(v().error_message, "injected fault");
  EXPECT_FALSE(fs::exists(dl / "broken"));
}

// A store whose first `wave` puts wait until they are all under way (20 s at most), and which notes
// the most puts under way at once: a folder upload `wave` wide reaches exactly `wave`.
class WaveStore : public quarn::testing::FaultyObjectStore {
 public:
  WaveStore(std::shared_ptr<s3::ObjectStore> inner, std::size_t wave) : FaultyObjectStore(std::move(inner)), wave_(wave) {}
  // With a wave of 8, puts one to seven wait; the eighth brings now_ to 8, sets the flag and frees
  // them together. An upload that sends fewer at once never sets it: each put then goes on after
  // 20 seconds, and most_ stays below the wave, so the test fails but does not hang.
  boost::asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    using namespace boost::asio::experimental::awaitable_operators;
    {
      // The lock is confined to this block, so it is not held across the awaits below, where the
      // coroutine may be resumed on another thread.
      std::lock_guard lock(mutex_);
      most_ = std::max(most_, ++now_);
      if (now_ >= wave_) full_.set();
    }
    boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
    // The first of the two to end cancels the other.
    co_await (full_.wait() || bound.async_wait(boost::asio::use_awaitable));
    auto done = co_await FaultyObjectStore::put(std::move(key), std::move(bytes));
    // Counted as under way until the real put has returned, so the figure covers the whole request
    // and not just the wait before it.
    std::lock_guard lock(mutex_);
    --now_;
    co_return done;
  }
  std::size_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  const std::size_t wave_;
  StopFlag full_;
  // Guards now_ and most_, which puts on several threads change; mutable so that most() can lock
  // it in a const method.
  mutable std::mutex mutex_;
  std::size_t now_ = 0, most_ = 0;
};

TEST_F(StorageTransfers, AFolderGoesAsManyFilesAtOnceAsTheParallelismAllowsUpToEight) {
  // Files of 64 KiB go by single puts, the call WaveStore counts. 24 files are three times the
  // widest wave, enough to show more than eight at once if the limit did not hold.
  for (int i = 0; i < 24; ++i) write_file(local / "many" / ("f" + std::to_string(i) + ".bin"), bytes_of(64 * 1024, 'm'));
  ASSERT_NO_FATAL_FAILURE(open());
  // Kept aside so that each round wraps the plain store; otherwise the second WaveStore would wrap
  // the first and its counts would mix in.
  const std::shared_ptr<s3::ObjectStore> plain = std::get<std::shared_ptr<s3::ObjectStore>>(v().open_client->backend);
  // The two ends of the range: a parallelism of 0 still sends one file at a time, and 32 is held
  // to 8.
  for (const auto& [parallelism, width] : {std::pair{0u, std::size_t{1}}, std::pair{32u, std::size_t{8}}}) {
    SCOPED_TRACE(parallelism);
    auto wave = std::make_shared<WaveStore>(plain, width);
    v().open_client->backend = std::shared_ptr<s3::ObjectStore>(wave);
    v().parallelism = parallelism;
    // The name carries the parallelism, many-0 and then many-32, so each round has its own keys to
    // count.
    spawn_s3_upload(v(), UploadRequest{(local / "many").string(), "", "many-" + std::to_string(parallelism), true}, site());
    ASSERT_TRUE(frames_until([&] { return settled(); }));
    EXPECT_EQ(v().status_message, "Uploaded 24 file(s) from many-" + std::to_string(parallelism) + "/")
        << v().error_message.value_or("");
    // Equality checks both sides: a smaller figure means files waited needlessly, a larger one
    // that the limit was passed.
    EXPECT_EQ(wave->most(), width);
    EXPECT_EQ(keys("many-" + std::to_string(parallelism) + "/").size(), 24u);
  }
}

TEST_F(StorageTransfers, OnDriveAFileAndAFolderOfOneNameClashBothWays) {
  world.google().add_folder("notes");
  world.google().add_file("report", "root", "r");
  // The last argument makes memo a Google document, which the download at the end of the test
  // needs.
  world.google().add_file("memo", "root", "", true);
  run_storage_action(v(), sa::Connect{position(StorageWorld::DRIVE_ID)}, site());
  ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().connect_busy && !v().listing_busy; }))
      << v().error_message.value_or("");
  struct Case {
    const char* picked;
    bool folder;
    bool taken;
  };
  // On S3 a file "photos" was free beside a folder of that name. On Drive a file "notes" clashes
  // with the folder notes, and a folder "report" with the file report.
  for (const Case& c : {Case{"notes", false, true}, Case{"report", true, true}, Case{"other", false, false}}) {
    SCOPED_TRACE(c.picked);
    spawn_destination_check(v(), (local / "nothing" / c.picked).string(), c.folder, site());
    ASSERT_TRUE(frames_until([&] { return settled(); }));
    EXPECT_EQ(v().remote_conflict.has_value(), c.taken) << v().error_message.value_or("");
    run_storage_action(v(), sa::CancelUploadConflict{}, site());
    run_storage_action(v(), sa::DismissError{}, site());
  }
  // A Google document has no bytes to fetch: the download says so and writes nothing.
  const fs::path dl = fs::path(world.scratch()) / "dl";
  fs::create_directories(dl);
  v().download_dir = dl.string();
  run_storage_action(v(), sa::DownloadFile{index_of("memo")}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  ASSERT_TRUE(v().error_message);
  EXPECT_TRUE(v().error_message->starts_with("this is a Google-native document")) << *v().error_message;
  EXPECT_FALSE(fs::exists(dl / "memo"));
}

TEST_F(StorageTransfers, ADriveDownloadWhoseBodyStopsSaysItStalledAndKeepsTheOldFile) {
  // Ten bytes by the listing and by the scripted metadata, so a body that ends after three is
  // plainly short.
  const std::string id = world.google().add_file("slow.bin", "root", std::string(10, 's'));
  // The listing's own look-ups pass; then the download's metadata, and a body that stops after
  // three bytes.
  run_storage_action(v(), sa::Connect{position(StorageWorld::DRIVE_ID)}, site());
  ASSERT_TRUE(frames_until([&] { return v().connected_id && !v().connect_busy && !v().listing_busy; }))
      << v().error_message.value_or("");
  quarn::testing::FakeReply meta{
      200, R"({"id":")" + id + R"(","name":"slow.bin","mimeType":"application/octet-stream","size":"10"})"};
  quarn::testing::FakeReply stalls{200, std::string(10, 's')};
  stalls.stall_after = 3;
  // The two replies for this one path are used in order: the metadata first, then the body that
  // stalls. Scripting them after the connect keeps the listing from using them up.
  world.google().script("GET", "/drive/v3/files/" + id, {meta, stalls});
  // Waits of 300 ms, looked at every 50 ms, let the test see the stall quickly. They are set on
  // the open client, so they have to follow the connect and come before the download starts.
  s3::DriveDownloadLimits limits;
  limits.reply_wait = std::chrono::milliseconds(300);
  limits.chunk_wait = std::chrono::milliseconds(300);
  limits.stall = std::chrono::milliseconds(300);
  limits.tick = std::chrono::milliseconds(50);
  v().open_client->drive_limits = limits;
  const fs::path dl = fs::path(world.scratch()) / "dl";
  write_file(dl / "slow.bin", "the old one");
  v().download_dir = dl.string();
  run_storage_action(v(), sa::DownloadFile{index_of("slow.bin")}, site());
  ASSERT_TRUE(v().local_conflict);
  run_storage_action(v(), sa::ReplaceLocal{}, site());
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty(); }));
  // Let go only after the row has gone; released sooner, the body could run on and the download
  // might end well.
  world.google().release_stalls();
  // The text is fixed and names two minutes whatever limit is set, here 300 ms.
  EXPECT_EQ(v().error_message, "download stalled (no bytes for 2 minutes)");
  // The three bytes that did come went to the partial file, so the old one is whole and the
  // partial is gone.
  EXPECT_EQ(read_local(dl / "slow.bin"), "the old one");
  EXPECT_FALSE(fs::exists(dl / "slow.bin.partial"));
}

TEST_F(StorageTransfers, BondedTransfersGoOverBothAddressesAndShowALineForEach) {
  write_file(local / "photos" / "a.jpg", bytes_of(300'000, 'a'));
  write_file(local / "photos" / "b.jpg", bytes_of(200'000, 'b'));
  ASSERT_NO_FATAL_FAILURE(open());
  v().multiconnect = true;
  // Both loopback addresses reach the local server. The third entry cannot be parsed and is left
  // out, which is why two lines are expected below and not three.
  v().bind_addresses = {"127.0.0.1", "127.0.0.2", "not an address"};
  ASSERT_NO_FATAL_FAILURE(pick(local / "photos", true));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  EXPECT_EQ(v().status_message, "Uploaded 2 file(s) from photos/");
  EXPECT_EQ(digest(object("photos/a.jpg")), digest(bytes_of(300'000, 'a')));
  // The lane record the rows read is the connection's own, shared with every copy of its client.
  ASSERT_TRUE(v().open_client);
  const auto lines = lane_lines(*v().open_client->lanes, app_clock().mono_now());
  // Two lines show that each address was given a lane, in the order of the list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].addr.to_string(), "127.0.0.1");
  EXPECT_EQ(lines[1].addr.to_string(), "127.0.0.2");

  const fs::path dl = fs::path(world.scratch()) / "dl";
  fs::create_directories(dl);
  v().download_dir = dl.string();
  run_storage_action(v(), sa::DownloadFolder{index_of("photos")}, site());
  ASSERT_EQ(v().transfer_rows.size(), 1u);
  // Compares the pointers: the row reads the connection's live record, not a copy made when the
  // download started.
  EXPECT_EQ(v().transfer_rows[0].lanes, v().open_client->lanes);
  ASSERT_TRUE(frames_until([&] { return v().transfer_rows.empty() && !v().listing_busy; }));
  EXPECT_FALSE(v().error_message) << *v().error_message;
  EXPECT_EQ(digest(read_local(dl / "photos" / "b.jpg")), digest(bytes_of(200'000, 'b')));
  EXPECT_EQ(lane_lines(*v().open_client->lanes, app_clock().mono_now()).size(), 2u);
}

// --- On their own ---

TEST(StorageTransferPieces, AnUploadIsNamedByItsPathsLastNamedStep) {
  struct Case {
    const char* path;
    bool folder;
    const char* name;
  };
  // A trailing slash or "/." is passed over to reach photos. "/" and "/home/u/.." end in no name
  // at all, so they fall back to "folder" or "upload.bin". The byte 0xFF is not valid UTF-8 and
  // becomes U+FFFD, written here as its three bytes.
  const Case cases[] = {
      {"/home/u/report.pdf", false, "report.pdf"}, {"/home/u/photos/", true, "photos"},
      {"/home/u/photos/.", true, "photos"},        {"/", true, "folder"},
      {"/", false, "upload.bin"},                  {"/home/u/..", true, "folder"},
      {"/home/u/\xFFname", false, "\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) EXPECT_EQ(upload_display_name(c.path, c.folder), c.name) << c.path;
}

TEST(StorageTransferPieces, TheFiguresFollowTheCountsAndTheStart) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t done, total;
    seconds after;
    float fraction;
    double rate, remaining;
  };
  // In the second row 50,000,000 bytes in 10 s make 5,000,000 B/s, and the other 50,000,000 take
  // 10 s more. A total of 0 gives the fraction 0, with no division by it, and 200 of 100 bytes is
  // held at 1.
  const Case cases[] = {
      {0, 0, 10s, 0, 0, inf},
      {50'000'000, 100'000'000, 10s, 0.5f, 5'000'000, 10},
      {10, 1000, 10s, 0.01f, 1, inf},  // 1 B/s: no estimate
      {200, 100, 10s, 1, 20, inf},     // a total reported low
  };
  for (const Case& c : cases) {
    const TransferFigures f = transfer_figures({c.done, c.total}, t0, t0 + c.after);
    EXPECT_FLOAT_EQ(f.fraction, c.fraction) << c.done;
    EXPECT_DOUBLE_EQ(f.rate, c.rate) << c.done;
    EXPECT_EQ(f.remaining, c.remaining) << c.done;
  }
  // An endless remaining time is shown as a dash, not as a number.
  EXPECT_EQ(remaining_time_text(inf), "\xE2\x80\x94");
  // Fractions of a second are dropped (7.9 gives 0:07), hours appear from 3600 on, and a negative
  // time shows as zero. 100000 s is 27 * 3600 + 46 * 60 + 40, so 27:46:40.
  for (const auto& [s, text] : {std::pair{7.9, "0:07"}, std::pair{309.0, "5:09"}, std::pair{3599.0, "59:59"},
                                std::pair{3600.0, "1:00:00"}, std::pair{100000.0, "27:46:40"}, std::pair{-3.0, "0:00"}})
    EXPECT_EQ(remaining_time_text(s), text) << s;
}

TEST(StorageTransferPieces, LaneLinesNeedAStartAndAPairedCounter) {
  using namespace std::chrono;
  // Without a record there is no start time to work out a rate from, so there are no lines.
  s3::LaneSlot slot;
  const steady_clock::time_point t0{};
  EXPECT_TRUE(lane_lines(slot, t0 + 1s).empty());
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(4000);
  // Two addresses but one counter: only the first has a partner, so only it gets a line. Its 4000
  // bytes over 2 s make 2000 B/s.
  slot.record = s3::LaneProgress{t0, {boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("127.0.0.2")},
                                 {counter}};
  const auto lines = lane_lines(slot, t0 + 2s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].addr.to_string(), "127.0.0.1");
  EXPECT_EQ(lines[0].bytes, 4000u);
  EXPECT_DOUBLE_EQ(lines[0].rate, 2000);
}

TEST(StorageTransferPieces, TheByteCounterAddsOnlyGrowth) {
  // Each report adds its growth over the one before: 100 + 150 + 0 + 150 = 400. A drop adds
  // nothing but becomes the new base, so 500, 300, 600 gives 500 + 0 + 300 = 800.
  for (const auto& [reports, total] : {std::pair{std::vector<std::uint64_t>{100, 250, 250, 400}, 400ull},
                                       std::pair{std::vector<std::uint64_t>{500, 300, 600}, 800ull}}) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto report = s3::counter_progress(counter);
    for (std::uint64_t r : reports) report(r, 0);
    EXPECT_EQ(counter->load(), total);
  }
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Each thread has its own reporter, with its own last value, over one shared counter. Both climb
  // to 100,000 in steps of one, so the sum is 200,000 and a lost addition would leave it short.
  auto climb = [&] {
    auto report = s3::counter_progress(counter);
    for (std::uint64_t r = 1; r <= 100'000; ++r) report(r, 0);
  };
  std::thread a(climb), b(climb);
  a.join();
  b.join();
  EXPECT_EQ(counter->load(), 200'000u);
}

}  // namespace
}  // namespace storage_transfers_test
}  // namespace quarn::gui
