// Uploads to storage connections: the road each connection takes (S3 lanes, the object store by
// size, Drive), a file cut short while it goes up, and folder uploads with their keys, texts and
// the number of files in flight. Against s3rver, Azurite, a local folder and the fake Drive.

#include "s3/upload_dispatch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "tests/support/azurite.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Op = testing::FaultyObjectStore::Op;
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr std::uint64_t MiB = 1024 * 1024;

// Byte i comes from pattern_byte(i), so a size alone fixes the content and the tests can compare
// digests of what they read back.
std::string pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = testing::pattern_byte(i);
  return out;
}

// Missing parent folders are created, and an existing file is truncated, which the tests that
// reuse one path for several cases depend on. The stream is a temporary, so it is closed and
// flushed by the end of the statement, before an upload opens the file.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Sets only what the connections here have in common; endpoint, keys and the HTTP switches are
// added by the tests that need them.
Profile profile(std::string provider, std::string bucket) {
  Profile p;
  p.id = "conn-up";
  p.provider_id = std::move(provider);
  p.bucket = std::move(bucket);
  return p;
}

// A store that passes everything on and notes how many uploads (puts and multipart writers) were
// under way at once.
class InFlightStore : public testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;
  // The count spans the whole awaited put, including the time the coroutine is suspended, so
  // overlapping puts show up as a number above 1. The 64 KiB files of the folder test are small
  // enough to arrive here as single puts.
  boost::asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    enter();
    auto done = co_await FaultyObjectStore::put(std::move(key), std::move(bytes));
    leave();
    co_return done;
  }
  // Locked because puts may still be entering or leaving on runtime threads while a test reads the
  // peak.
  std::size_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  // The increment comes before the comparison, so the arriving put counts itself: with one already
  // under way, now_ goes from 1 to 2 and most_ becomes 2.
  void enter() {
    std::lock_guard lock(mutex_);
    most_ = std::max(most_, ++now_);
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --now_;
  }
  mutable std::mutex mutex_;
  std::size_t now_ = 0, most_ = 0;
};

// Member order matters here: the config root is taken from root_, so root_ has to exist first, and
// the runtime starts only after the environment is set.
class StorageUpload : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished on the runtime. An exception that
  // leaves the coroutine is rethrown here by get().
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  Result<StorageClient> open(Profile p, std::string secret = {}) { return run(open_storage_client(std::move(p), std::move(secret))); }
  // The old record is cleared when the recorder is made, not at its first report, so an upload
  // that reports nothing leaves progress_ empty. The callback holds `this` and locks because
  // reports arrive on runtime threads; the tests read progress_ without the lock once run() has
  // returned.
  StorageProgress recorder() {
    progress_.clear();
    return [this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lock(progress_mutex_);
      progress_.emplace_back(d, t);
    };
  }
  // The client is passed on by reference into a coroutine, which holds because run() does not
  // return before that coroutine is done.
  Result<void> upload(const StorageClient& c, const fs::path& local, std::string key) {
    return run(storage_upload_file(c, local, std::move(key), recorder()));
  }
  // Path style keeps the bucket in the URL path instead of the host name. The secret is not part
  // of the profile and goes to open() separately.
  Profile s3rver_profile(const testing::S3rver& server) const {
    Profile p = profile("minio", server.bucket());
    p.endpoint = server.endpoint();
    p.access_key = testing::S3rver::access_key;
    p.path_style = true;
    p.allow_http = true;
    return p;
  }
  // The object's bytes, or the store's error.
  Result<std::string> stored(ObjectStore& store, const std::string& key) { return run(testing::read_object(store, key)); }

  testing::TempDir dir_{"quarn-upload"};
  testing::TempDir root_{"quarn-upload-root"};
  testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  // Several threads, so that folder workers can really overlap and the locks are put to use.
  Runtime rt_{4};
  std::mutex progress_mutex_;
  Progress progress_;
};

TEST_F(StorageUpload, AnS3ConnectionWithLocalAddressesGoesOverTheLanes) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  auto client = open(s3rver_profile(s3rver), testing::S3rver::secret_key);
  ASSERT_TRUE(client) << client.error().message;
  // Setting addresses on an S3 client is what switches storage_upload_file to the lanes; without
  // this line the same client would take the object store route.
  client->local_addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
  // 32 MiB plus 9 bytes, 33554441 in total, so the file does not end on a MiB boundary and a lost
  // or padded tail changes the digest.
  const auto content = pattern(2 * 16 * MiB + 9);
  const auto local = fs::path(dir_.path()) / "lanes.bin";
  write_file(local, content);
  auto done = upload(*client, local, "up/lanes.bin");
  ASSERT_TRUE(done) << done.error().message;
  // The lane record is still readable after the transfer, with its entries in the order of
  // local_addrs. How the bytes split between the two depends on timing, so the test asks only that
  // both carried some.
  auto lanes = lane_snapshot(*client->lanes);
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(lanes[0].addr.to_string(), "127.0.0.1");
  EXPECT_EQ(lanes[1].addr.to_string(), "127.0.0.2");
  EXPECT_GT(lanes[0].bytes, 0u);
  EXPECT_GT(lanes[1].bytes, 0u);
  // The object is read back through the client's ordinary store, independent of the lanes that
  // wrote it.
  auto back = stored(*std::get<std::shared_ptr<ObjectStore>>(client->backend), "up/lanes.bin");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(sha256_hex(*back), sha256_hex(content));
  EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t(content.size()), std::uint64_t(content.size())));
}

TEST_F(StorageUpload, ObjectStoresTakeOnePutUpTo8MiBAndTheMultipartWriterAbove) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  testing::Azurite emulator;
  ASSERT_TRUE(emulator.ok()) << emulator.error();
  Profile blob = profile("azure-blob", emulator.container());
  blob.allow_http = true;
  // Each connection is paired with its secret; the folder and the blob container are opened with
  // an empty one.
  const std::vector<std::pair<Profile, std::string>> connections = {
      {s3rver_profile(s3rver), testing::S3rver::secret_key},
      {profile("local-mount", dir_.path() + "/folder"), ""},
      {blob, ""},
  };
  struct Case {
    std::uint64_t size;
    bool multipart;
    Progress progress;
  };
  // One byte past the single-put limit, and a size that needs more than two reads.
  const std::uint64_t big = 8 * MiB + 1, bigger = 20 * MiB + 3;
  // The multipart route reports after each piece written and once more after finish, so the last
  // pair appears twice. For 20 MiB + 3 the pieces are 8 MiB, 8 MiB and 4 MiB + 3, giving 8 MiB, 16
  // MiB, the full size, and the full size again. An empty file still makes one put and reports 0
  // of 0.
  const Case cases[] = {
      {0, false, {{0, 0}}},
      {8 * MiB, false, {{8 * MiB, 8 * MiB}}},
      {big, true, {{8 * MiB, big}, {big, big}, {big, big}}},
      {bigger, true, {{8 * MiB, bigger}, {16 * MiB, bigger}, {bigger, bigger}, {bigger, bigger}}},
  };
  for (const auto& [p, secret] : connections) {
    SCOPED_TRACE(p.provider_id);
    // Stays in force for the whole pass, covering both the opening of the client and its uploads.
    testing::ScopedEnv moved("QUARN_AZURE_EMULATOR_URL", emulator.origin().c_str());
    auto client = open(p, secret);
    ASSERT_TRUE(client) << client.error().message;
    // Wraps the real backend so that calls are counted while the bytes still reach it. The local
    // pointer keeps the derived type for calls(), while the client gets it as the ObjectStore
    // pointer that std::get looks up by type.
    auto store = std::make_shared<testing::FaultyObjectStore>(std::get<std::shared_ptr<ObjectStore>>(client->backend));
    client->backend = std::shared_ptr<ObjectStore>(store);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      const auto content = pattern(c.size);
      const auto local = fs::path(dir_.path()) / fmt::format("f{}.bin", c.size);
      write_file(local, content);
      // The counters run on through the cases of a connection, so each case compares against the
      // values taken just before its upload.
      const auto puts = store->calls(Op::Put);
      const auto writers = store->calls(Op::StartMultipart);
      const std::string key = fmt::format("in/f{}.bin", c.size);
      auto done = upload(*client, local, key);
      ASSERT_TRUE(done) << done.error().message;
      // The two counts together prove the route: exactly one of them grows by one, and the other
      // stays put.
      EXPECT_EQ(store->calls(Op::Put) - puts, c.multipart ? 0u : 1u);
      EXPECT_EQ(store->calls(Op::StartMultipart) - writers, c.multipart ? 1u : 0u);
      EXPECT_EQ(progress_, c.progress);
      auto back = stored(*store, key);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(sha256_hex(*back), sha256_hex(content));
    }
  }
}

TEST_F(StorageUpload, TheObjectStoreRouteCutsFiveMiBPartsOneByteAboveEightMiB) {
  // Answers as S3 would, noting each request's body size.
  testing::RecordingServer stub([](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    // A target without a query makes find return npos; npos + 1 wraps to 0 and q becomes the whole
    // target, which does not equal "uploads=".
    const auto q = r.target.substr(r.target.find('?') + 1);
    // This test has to precede the plain POST branch, since starting and completing an upload are
    // both POSTs and differ by their query. PUT replies carry an ETag because completing an S3
    // multipart upload names the ETag of each part.
    if (r.method == "POST" && q == "uploads=")
      reply.body = "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
    else if (r.method == "PUT") reply.headers = {{"ETag", "\"e\""}};
    else if (r.method == "POST") reply.body = "<CompleteMultipartUploadResult/>";
    return reply;
  });
  ASSERT_TRUE(stub.ok()) << stub.error();
  Profile p = profile("minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", stub.port());
  p.access_key = "AK";
  p.path_style = true;
  p.allow_http = true;
  auto client = open(p, "SK");
  ASSERT_TRUE(client) << client.error().message;
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> puts;  // body sizes of the PUTs, in order of their part numbers
  };
  // At exactly 8 MiB there is one PUT of the whole body. One byte more is handed to the writer as
  // 8 MiB and then 1 byte, and the writer cuts anew: 5 MiB from the first piece, then the
  // remaining 3 MiB joined with the last byte, 3145729 bytes.
  const Case cases[] = {
      {8 * MiB, {8 * MiB}},
      {8 * MiB + 1, {5 * MiB, 3 * MiB + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto local = fs::path(dir_.path()) / "parts.bin";
    write_file(local, pattern(c.size));
    // The stub keeps the requests of earlier cases, so this marks where the current case begins.
    const std::size_t before = stub.requests().size();
    auto done = upload(*client, local, "k/parts.bin");
    ASSERT_TRUE(done) << done.error().message;
    auto all = stub.requests();
    // Parts may arrive in any order. Keying by target sorts them by part number, which holds as
    // text while the numbers have one digit, and a part sent twice would be counted once.
    std::map<std::string, std::uint64_t> by_target;
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].method == "PUT") by_target[all[i].target] = all[i].body_size;
    std::vector<std::uint64_t> puts;
    for (const auto& [target, size] : by_target) puts.push_back(size);
    EXPECT_EQ(puts, c.puts);
  }
}

TEST_F(StorageUpload, AFileCutShortWhileGoingUpFailsAndStoresNothing) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  const std::string folder = dir_.path() + "/cut-store";
  const std::vector<std::pair<Profile, std::string>> connections = {
      {s3rver_profile(s3rver), testing::S3rver::secret_key},
      {profile("local-mount", folder), ""},
  };
  for (const auto& [p, secret] : connections) {
    SCOPED_TRACE(p.provider_id);
    auto client = open(p, secret);
    ASSERT_TRUE(client) << client.error().message;
    const auto local = fs::path(dir_.path()) / "shrinks.bin";
    // Written afresh for each connection, because the previous pass left the file cut to 10 MiB.
    write_file(local, pattern(20 * MiB));
    // After the first 8 MiB went to the writer, the file loses its tail.
    auto cut = [&local](std::uint64_t done, std::uint64_t) {
      // The route calls this between two reads, so the cut is complete before the next one starts.
      // That read wants 8 MiB at offset 8 MiB, gets 2 MiB, then meets the end of the file and
      // fails.
      if (done == 8 * MiB) fs::resize_file(local, 10 * MiB);
    };
    auto done = run(storage_upload_file(*client, local, "cut/shrinks.bin", cut));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, fmt::format("read {}: file shrank while uploading", local.string()));
    auto& store = *std::get<std::shared_ptr<ObjectStore>>(client->backend);
    // The failed upload must not leave a shorter object under the key, so the lookup has to say
    // NotFound and not merely fail.
    auto head = run(store.head("cut/shrinks.bin"));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::NotFound);
  }
  // Nothing half-written lies in the folder either.
  std::vector<std::string> left;
  // The walk is recursive, so a leftover temporary file would show at any depth. The one entry
  // expected is the directory made for the key's "cut/" part.
  for (const auto& e : fs::recursive_directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"cut"});
}

TEST_F(StorageUpload, ADriveConnectionUploadsThroughTheDriveClient) {
  testing::FakeGoogle google;
  ASSERT_TRUE(google.ok()) << google.error();
  // These variables are set before open() and last to the end of the test, so the client is opened
  // and used against the fake service.
  testing::ScopedEnv base("QUARN_GOOGLE_API_BASE", google.base_url().c_str());
  testing::ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", "fake-client.apps");
  testing::ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", "fake-secret");
  // The grant made by the fake service is passed as the connection's secret.
  auto client = open(profile("google-drive", ""), google.add_grant());
  ASSERT_TRUE(client) << client.error().message;
  const auto content = pattern(MiB + 5);
  const auto local = fs::path(dir_.path()) / "d.bin";
  write_file(local, content);
  auto done = upload(*client, local, "docs/d.bin");
  ASSERT_TRUE(done) << done.error().message;
  // The key "docs/d.bin" has to become a folder under the root holding one file, not a single file
  // with a slash in its name. The size is asserted before docs[0] is touched.
  const auto docs = google.children("root");
  ASSERT_EQ(docs.size(), 1u);
  const auto files = google.children(docs[0].id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "d.bin");
  EXPECT_EQ(sha256_hex(files[0].content), sha256_hex(content));
}

// --- folders ---------------------------------------------------------------------------------------

TEST_F(StorageUpload, AFolderGoesUpUnderItsNameWithLinksSkipped) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  const fs::path src = fs::path(dir_.path()) / "photos";
  write_file(src / "a.jpg", pattern(10));
  write_file(src / "2024" / "b.jpg", pattern(3 * MiB));
  write_file(src / "2024" / "jan" / "empty.txt", "");
  // A folder without files contributes no key, so it must not appear in the listing.
  fs::create_directories(src / "no-files");
  // Both links point at things that are uploaded anyway; following them would add keys such as
  // photos/link.jpg and photos/loop/b.jpg.
  fs::create_symlink(src / "a.jpg", src / "link.jpg");
  fs::create_directory_symlink(src / "2024", src / "loop");
  // A key is the connection's prefix, the destination, the folder's own name and the path inside
  // it, joined by single slashes.
  const std::set<std::string> keys = {"base/dest/photos/a.jpg", "base/dest/photos/2024/b.jpg",
                                      "base/dest/photos/2024/jan/empty.txt"};
  Profile s3 = s3rver_profile(s3rver);
  Profile folder = profile("local-mount", dir_.path() + "/into");
  // The blanks and slashes around the prefix have to vanish from the keys. It is set before the
  // loop below, whose pairs hold copies of the two profiles.
  for (Profile* p : {&s3, &folder}) p->prefix = " /base/ ";
  for (const auto& [p, secret] : {std::pair{s3, std::string(testing::S3rver::secret_key)}, std::pair{folder, std::string()}}) {
    SCOPED_TRACE(p.provider_id);
    auto client = open(p, secret);
    ASSERT_TRUE(client) << client.error().message;
    // With the trailing slash the path's last component is empty, yet the keys must still carry
    // "photos". The slashes around "dest" must not double either.
    auto done = run(storage_upload_folder(*client, src.string() + "/", "/dest/", recorder()));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, 3u);
    auto& store = *std::get<std::shared_ptr<ObjectStore>>(client->backend);
    auto listed = run(quarn::testing::list_objects(store, "base/"));
    ASSERT_TRUE(listed) << listed.error().message;
    std::set<std::string> found;
    for (const auto& o : *listed) found.insert(o.key);
    EXPECT_EQ(found, keys);
    // 10 bytes and 3 MiB make 3145738; the empty file adds nothing to the total but counts among
    // the three uploaded.
    const std::uint64_t total = 10 + 3 * MiB;
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), std::make_pair(total, total));
    // The files may go up side by side, yet the summed count must not step back between two
    // reports.
    for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LE(progress_[i - 1].first, progress_[i].first);
  }
}

TEST_F(StorageUpload, FolderUploadsNameAnEmptyFolderAndAnUnreadableOne) {
  auto client = open(profile("local-mount", dir_.path() + "/into"));
  ASSERT_TRUE(client) << client.error().message;
  const fs::path empty = fs::path(dir_.path()) / "empty";
  // A folder that holds only folders counts as empty, because the listing collects files alone.
  fs::create_directories(empty / "only-folders");
  const fs::path locked = fs::path(dir_.path()) / "locked";
  write_file(locked / "a.txt", "a");
  // The walk enters this folder and fails as a whole, although a.txt beside it is readable. The
  // expected message therefore names the inner folder, not the one passed in. The mode is put back
  // after the loop so that the folder can be read again at cleanup.
  fs::create_directories(locked / "sub");
  ::chmod((locked / "sub").c_str(), 0);
  struct Case {
    fs::path folder;
    std::string message;
  };
  std::vector<Case> cases = {
      {empty, fmt::format("{} has no files to upload", empty.string())},
      {fs::path(dir_.path()) / "missing", fmt::format("read {}: No such file or directory", dir_.path() + "/missing")},
  };
  // Root reads every folder whatever its mode.
  if (::geteuid() != 0) cases.push_back({locked, fmt::format("read {}: Permission denied", (locked / "sub").string())});
  // These failures come out of the listing step, before a worker starts, so one client serves
  // every case.
  for (const auto& c : cases) {
    auto done = run(storage_upload_folder(*client, c.folder, "", recorder()));
    ASSERT_FALSE(done) << c.folder;
    EXPECT_EQ(done.error().message, c.message);
  }
  ::chmod((locked / "sub").c_str(), 0700);
}

TEST_F(StorageUpload, AFolderHasAtMostEightFilesInFlightAndOneOverLanes) {
  const fs::path src = fs::path(dir_.path()) / "many";
  // At 64 KiB each file goes up as a single put, which lets the number of puts under way stand for
  // the number of files in flight.
  for (int i = 0; i < 24; ++i) write_file(src / fmt::format("f{:02}.bin", i), pattern(64 * 1024));
  struct Case {
    std::uint32_t parallelism;
    std::size_t most;
  };
  // A parallelism of 3 is used as given, 16 is capped at 8, and 0 is raised to 1, since no workers
  // would mean no uploads.
  for (const Case c : {Case{3, 3}, Case{16, 8}, Case{0, 1}}) {
    SCOPED_TRACE(c.parallelism);
    auto client = open(profile("local-mount", dir_.path() + fmt::format("/into{}", c.parallelism)));
    ASSERT_TRUE(client) << client.error().message;
    auto store = std::make_shared<InFlightStore>(std::get<std::shared_ptr<ObjectStore>>(client->backend));
    client->backend = std::shared_ptr<ObjectStore>(store);
    // Written straight into the client, so even 0 reaches the folder upload unchanged.
    client->parallelism = c.parallelism;
    auto done = run(storage_upload_folder(*client, src, "", recorder()));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, 24u);
    // Only the upper limit is a rule; how far the puts really overlap depends on timing. The lower
    // bound shows that the counting store was in use.
    EXPECT_LE(store->most(), c.most);
    EXPECT_GE(store->most(), 1u);
  }
  // Over lanes the files go one after another, each replacing the lane record.
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  auto client = open(s3rver_profile(s3rver), testing::S3rver::secret_key);
  ASSERT_TRUE(client) << client.error().message;
  client->local_addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
  auto done = run(storage_upload_folder(*client, src, "lanes", recorder()));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, 24u);
  EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t(24 * 64 * 1024), std::uint64_t(24 * 64 * 1024)));
  // The record describes the last file alone, with one entry for each address.
  EXPECT_EQ(lane_snapshot(*client->lanes).size(), 2u);

  // An answerer that lingers over each object shows how many arrive together: over lanes, one.
  std::mutex mutex;
  // Declared ahead of the stub, whose handler refers to them, so they outlive it.
  std::size_t now = 0, most = 0;
  testing::RecordingServer stub([&](const testing::RecordedRequest& r) {
    // Answered without being counted; the request total checked at the end leaves no room for
    // requests other than the 24 PUTs.
    if (r.method != "PUT") return testing::RecordedReply{404, {}, "<Error><Code>NoSuchKey</Code></Error>"};
    {
      std::lock_guard lock(mutex);
      most = std::max(most, ++now);
    }
    // The pause is taken outside the lock. Sleeping with it held would make the handlers queue up,
    // and the peak would read 1 even if files arrived together.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mutex);
    --now;
    return testing::RecordedReply{200, {{"ETag", "\"e\""}}, ""};
  });
  ASSERT_TRUE(stub.ok()) << stub.error();
  Profile p = profile("minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", stub.port());
  p.access_key = "AK";
  p.path_style = true;
  p.allow_http = true;
  auto stubbed = open(p, "SK");
  ASSERT_TRUE(stubbed) << stubbed.error().message;
  stubbed->local_addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
  auto sent = run(storage_upload_folder(*stubbed, src, "", recorder()));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 24u);
  // The client's default parallelism is left alone, so it is the two addresses that bring the
  // width down to one.
  EXPECT_EQ(most, 1u);
  EXPECT_EQ(stub.requests().size(), 24u);
}

}  // namespace
}  // namespace quarn::s3
