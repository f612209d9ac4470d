// Uploads chosen in the daemon's chooser, against the real hub: a cancelled chooser, one chooser at
// a time, names taken in the destination parked for confirmation, folders under their own name,
// the QUIC lane for a large file the stored record favours, a failing item that ends only its own
// entry, and a folder cancelled in the middle. Every stored file is read back and compared by its
// BLAKE3 digest.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "cloud/files.hpp"
#include "cloud/folder.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/store.hpp"
#include "core/tests/notice_capture.hpp"
#include "webd/cloud/cloud_upload.hpp"
#include "webd/cloud/tests/cloud_transfer_fixture.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using test::CloudTransferHub;
using test::digest;
using test::text_of;

// Drives the daemon's upload routes over HTTP and checks the effect both in the progress entries
// and in what the hub stores. A test calls start() first, sets the chooser's answer with choose(),
// posts the upload and takes the transfer ids from the reply, then polls each id until its entry
// has ended before reading bytes back. When names clash the reply has a confirmToken and no ids,
// so this helper returns an empty list, and upload-confirm starts the transfers. Ids and tokens
// draw on one counter per daemon, so the expected values depend on what was handed out earlier in
// the test.
std::vector<std::string> ids_in(const std::string& reply) {
  auto parsed = json::parse(reply);
  std::vector<std::string> out;
  if (!parsed || !parsed->as_object()->find("ids")) return out;
  for (const auto& id : *parsed->as_object()->find("ids")->as_array()) out.push_back(*id.as_string());
  return out;
}

// A destination of "/" trims to nothing but still gets the joining slash, giving "/a.txt", while
// an empty one gives the bare name. Those two rows are easy to merge by mistake when the join is
// changed.
TEST(CloudKey, TheDestinationLosesItsOuterSlashesBeforeTheJoin) {
  const struct {
    const char* dest;
    const char* key;
  } rows[] = {{"docs", "docs/a.txt"}, {"docs/", "docs/a.txt"}, {"/docs/", "docs/a.txt"},
              {"/", "/a.txt"},        {"", "a.txt"},           {"a/b//", "a/b/a.txt"}};
  for (const auto& row : rows) EXPECT_EQ(cloud_key_in(row.dest, "a.txt"), row.key) << row.dest;
}

TEST_F(CloudTransferHub, ACancelledChooserStartsNothingAndOnlyOneChooserOpensAtATime) {
  start();
  // The fixture's SetUp leaves the choice empty, so the script prints no path, and that counts as
  // a cancelled chooser.
  EXPECT_EQ(post("upload", R"({"path":"docs"})"), R"({"cancelled":true,"ok":true})");
  EXPECT_EQ(json::to_string(progress()), R"({"transfers":[]})");

  // The chooser stays open until the test lets it go.
  ASSERT_EQ(::mkfifo(dir("opened").c_str(), 0600), 0);
  // Both pipes must exist before the upload is posted: the script looks for `opened` once, and if
  // it is there goes on to read `release`.
  ASSERT_EQ(::mkfifo(dir("release").c_str(), 0600), 0);
  auto first = std::async(std::launch::async, [this] { return post("upload", "{}"); });
  // Opening a pipe blocks until its other end is open too, so this read returns only once the
  // script has written to `opened`. From then on the script is held at `release`, and the second
  // upload surely meets an open chooser.
  auto opened = std::async(std::launch::async, [this] { return quarn::testing::read_file_text(dir("opened")); });
  ASSERT_EQ(opened.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the chooser never opened";
  EXPECT_EQ(post("upload", "{}"), R"({"error":"a file dialog is already open — finish or cancel it first","ok":false})");
  std::ofstream(dir("release")) << "go\n";
  ASSERT_EQ(first.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(first.get(), R"({"cancelled":true,"ok":true})");
  // With `opened` gone the script skips its waiting branch. Left in place, it would block the next
  // chooser, as nobody reads the pipe any more.
  fs::remove(dir("opened"));
  fs::remove(dir("release"));
  EXPECT_EQ(post("upload", "{}"), R"({"cancelled":true,"ok":true})") << "free again once the chooser returned";

  // A chooser that cannot run, and a sign-in gone by the time the destination is listed.
  {
    // The override is confined to this block because the upload after it needs the fixture's
    // script again.
    EnvOverride missing({{"QUARN_WEBD_PICKER", dir("no-such-chooser")}});
    const std::string failed = post("upload", "{}");
    EXPECT_TRUE(failed.starts_with(R"({"error":"file picker: )")) << failed;
    EXPECT_TRUE(failed.ends_with(R"(","ok":false})")) << failed;
  }
  // The choice has to name a file here, since an empty one is answered as cancelled.
  choose({file("pick/a.txt", "a")});
  test::sign_out();
  const std::string signed_out = post("upload", R"({"path":"docs"})");
  EXPECT_TRUE(signed_out.starts_with(R"({"error":"not signed in: )")) << signed_out;
  EXPECT_TRUE(signed_out.ends_with(R"(","ok":false,"signedOut":true})")) << signed_out;
  EXPECT_EQ(json::to_string(progress()), R"({"transfers":[]})");
}

TEST_F(CloudTransferHub, TakenNamesAreParkedUntilConfirmedThenEveryItemGoes) {
  start();
  put("docs/b.txt", "old b");
  const std::string a = cloud::test::pattern(70001), b = cloud::test::pattern(300000);
  choose({file("pick/a.txt", a), file("pick/b.txt", b)});
  const std::string asked = post("upload", R"({"path":"docs"})");
  // The hub sets the modified time, so the expected value is taken from its own listing. The size
  // check also guards the access to the first entry below.
  auto stored = run(cloud::cloud_list(hub_->client(SUB), "docs"));
  ASSERT_TRUE(stored && stored->size() == 1u);
  // The conflict describes the stored file, hence size 5 for "old b" and not the 300000 bytes of
  // the new one. Only b.txt clashes, yet a.txt is held back with it.
  EXPECT_EQ(asked, fmt::format(R"({{"confirmToken":"u0","conflicts":[{{"modified":{},"name":"b.txt","size":5}}],)"
                               R"("needsConfirm":true,"ok":true}})",
                               *(*stored)[0].modified));
  EXPECT_EQ(listed("docs"), std::vector<std::string>{"b.txt:5"}) << "nothing uploaded before the confirmation";
  EXPECT_EQ(json::to_string(progress()), R"({"transfers":[]})");

  // The token took the counter's first value, so the transfers are c2 and c3, in the chooser's order.
  const auto ids = ids_in(post("upload-confirm", R"({"token":"u0"})"));
  ASSERT_EQ(ids, (std::vector<std::string>{"c2", "c3"}));
  for (const auto& [id, name] : {std::pair{ids[0], "a.txt"}, std::pair{ids[1], "b.txt"}}) {
    auto ended = wait_ended(id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(text_of(*ended, "label"), std::string("Uploading ") + name);
    // Only the start is compared, because a success may end in a rate such as " · 13.1 MB/s" that
    // depends on the timing.
    EXPECT_TRUE(text_of(*ended, "doneMsg").starts_with(std::string("Uploaded ") + name)) << json::to_string(*ended);
    EXPECT_EQ(json::to_string(*ended->find("error")), "null");
  }
  EXPECT_EQ(digest(cloud_bytes("docs/a.txt")), digest(a));
  EXPECT_EQ(digest(cloud_bytes("docs/b.txt")), digest(b));
  // The first confirmation used up the token, so repeating it cannot start the same uploads twice.
  EXPECT_EQ(post("upload-confirm", R"({"token":"u0"})"), R"x({"error":"nothing to confirm (expired)","ok":false})x");

  // A file named like a folder of the destination is a clash too.
  ASSERT_TRUE(run(cloud::cloud_mkdir(hub_->client(SUB), "docs/sub")));
  choose({file("pick/sub", "x")});
  // A token takes the counter's value and then adds one, while an id adds one first: u0 leaves 1,
  // c2 and c3 leave 3, so this token is u3. A folder in the way has no time or size of its own,
  // shown as null and 0.
  EXPECT_EQ(post("upload", R"({"path":"/docs/"})"),
            R"({"confirmToken":"u3","conflicts":[{"modified":null,"name":"sub","size":0}],"needsConfirm":true,"ok":true})");
}

TEST_F(CloudTransferHub, AFolderGoesUnderItsOwnNameAndAnEmptyOneEndsAtOnce) {
  start();
  const std::string x = cloud::test::pattern(1000), y = cloud::test::pattern(200000);
  file("photos/x.jpg", x);
  file("photos/trip/y.jpg", y);
  fs::create_directories(dir("empty"));
  // No path is posted with this choice, so the folder lands at the top of the cloud under its own
  // name, subfolders included.
  choose({dir("photos")});
  const auto ids = ids_in(post("upload", R"({"folder":true})"));
  ASSERT_EQ(ids, std::vector<std::string>{"c1"});
  auto ended = wait_ended("c1");
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(*ended, "label"), "Uploading photos/");
  EXPECT_TRUE(text_of(*ended, "doneMsg").starts_with("Uploaded 2 file(s) from photos/")) << json::to_string(*ended);
  // One entry covers the whole folder, and its figures are the sum over the files: 1000 + 200000 =
  // 201000.
  EXPECT_EQ(json::to_string(*ended->find("done")), "201000");
  EXPECT_EQ(json::to_string(*ended->find("total")), "201000");
  EXPECT_EQ(digest(cloud_bytes("photos/x.jpg")), digest(x));
  EXPECT_EQ(digest(cloud_bytes("photos/trip/y.jpg")), digest(y));

  choose({dir("empty")});
  ASSERT_EQ(ids_in(post("upload", R"({"folder":true})")), std::vector<std::string>{"c2"});
  auto empty = wait_ended("c2");
  ASSERT_TRUE(empty);
  // With no bytes sent there is no rate to append, so the message can be compared whole.
  EXPECT_EQ(text_of(*empty, "doneMsg"), "Uploaded 0 file(s) from empty/");
  EXPECT_EQ(json::to_string(*empty->find("done")), "0");
  EXPECT_EQ(json::to_string(*empty->find("total")), "0");
}

TEST_F(CloudTransferHub, ALargeFileTakesQuicWhenTheStoredRecordFavoursItAndAFailureEndsOnlyItsEntry) {
  start();
  EnvOverride quic({{"QUARN_CLOUD_QUIC", "1"}, {"QUARN_CLOUD_QUIC_DEBUG", "1"}});
  // The record is stored under the hub's base address, which must be derived from the daemon's own
  // signal_url for the upload to find it.
  const std::string base = cloud::cloud_base_url(daemon_->state().signal_url);
  cloud::SpeedtestRecord favours{.mb = 32, .parallel = 4, .single_up_bps = 1e8, .parallel_up_bps = 2e8};
  // QUIC has to beat the better of the other two upload speeds: 3e8 against 2e8 for parallel and
  // 1e8 for single.
  favours.quic_up_bps = 3e8;
  ASSERT_TRUE(cloud::remember_speedtest(base, favours));
  const std::string big = cloud::test::pattern(40ull << 20);
  const std::string small = cloud::test::pattern(5000);
  // A pipe is no regular file, so this item fails. It stands between two good files to show that
  // the one after it still goes.
  ASSERT_EQ(::mkfifo(dir("pipe").c_str(), 0600), 0);
  choose({file("big.bin", big), dir("pipe"), file("small.bin", small)});
  // The capture has to be in place before the upload is posted and is read only after all three
  // entries have ended, or the QUIC line could be missed.
  quarn::test::NoticeCapture notices;
  const auto ids = ids_in(post("upload", R"({"path":"in"})"));
  ASSERT_EQ(ids.size(), 3u);
  std::vector<json::Object> ended;
  for (const auto& id : ids) {
    auto e = wait_ended(id);
    // An empty object takes the place of an entry that never ended, which keeps the indices below
    // in step with the ids.
    ended.push_back(e ? *e : json::Object());
  }
  const std::string err = notices.take();
  EXPECT_NE(err.find("dispatch: QUIC done"), std::string::npos) << err;
  EXPECT_TRUE(text_of(ended[0], "doneMsg").starts_with("Uploaded big.bin")) << json::to_string(ended[0]);
  EXPECT_NE(text_of(ended[1], "error"), "") << json::to_string(ended[1]);
  EXPECT_EQ(json::to_string(*ended[1].find("doneMsg")), "null");
  EXPECT_TRUE(text_of(ended[2], "doneMsg").starts_with("Uploaded small.bin")) << json::to_string(ended[2]);
  EXPECT_EQ(digest(cloud_bytes("in/big.bin")), digest(big));
  EXPECT_EQ(digest(cloud_bytes("in/small.bin")), digest(small));
  // 40 MiB is 41943040 bytes. The failed item leaves no entry in the folder.
  EXPECT_EQ(listed("in"), (std::vector<std::string>{"big.bin:41943040", "small.bin:5000"}));
}

TEST_F(CloudTransferHub, CancellingAFolderDuringItsThirdFileKeepsTheFirstTwo) {
  start();
  // The walk goes in the order the system lists the folder: the file it takes third gets the
  // large content, long enough that its upload is still going when the page cancels it.
  for (const char* name : {"1.bin", "2.bin", "3.bin"}) file(std::string("batch/") + name, "");
  // The files are created empty before this walk and only filled afterwards, so the names and
  // their order are known before the sizes are given out.
  auto walk = cloud::collect_upload_files(dir("batch"));
  ASSERT_TRUE(walk && walk->size() == 3u);
  const std::string one = cloud::test::pattern(3000), two = cloud::test::pattern(4000);
  file("batch/" + (*walk)[0].relative, one);
  file("batch/" + (*walk)[1].relative, two);
  ASSERT_TRUE(run(cloud::write_zero_file(dir("batch/" + (*walk)[2].relative), 128ull << 20)));
  choose({dir("batch")});
  ASSERT_EQ(ids_in(post("upload", R"({"folder":true})")), std::vector<std::string>{"c1"});
  // The first two files make 3000 + 4000 = 7000 bytes, so a larger figure means that bytes of the
  // third are counted. An entry that has already ended is accepted as well, so an upload that
  // finishes or fails too early is caught by the check on active below instead of waiting out the
  // time limit.
  auto third = wait_entry("c1", [](const json::Object& t) {
    return !*t.find("active")->as_bool() || *t.find("done")->as_uint() > 7000;
  });
  ASSERT_TRUE(third);
  ASSERT_TRUE(*third->find("active")->as_bool()) << json::to_string(*third);
  EXPECT_EQ(post("cancel", R"({"id":"c1"})"), R"({"ok":true})");
  auto cancelled = wait_ended("c1");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(json::to_string(*cancelled->find("cancelled")), "true");
  // A cancel is neither a success nor a failure, so both texts stay null and only the cancelled
  // flag tells how the entry ended.
  EXPECT_EQ(json::to_string(*cancelled->find("doneMsg")), "null");
  EXPECT_EQ(json::to_string(*cancelled->find("error")), "null");
  EXPECT_EQ(digest(cloud_bytes("batch/" + (*walk)[0].relative)), digest(one));
  EXPECT_EQ(digest(cloud_bytes("batch/" + (*walk)[1].relative)), digest(two));
}

}  // namespace
}  // namespace quarn::webd
