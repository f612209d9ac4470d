// Uploads through the daemon's route to s3rver and to a local folder: files and folders under the
// connection's prefix with the bytes checked, the dialog's one-at-a-time rule, the refusals that
// register nothing, the files in flight, a failing file and a cancel in the middle of a folder,
// and a file spread over two loopback addresses.

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "webd/api/s3api/tests/s3api_transfer_fixture.hpp"
#include "webd/picker/picker.hpp"

namespace quarn::webd {
namespace {

using s3api_testing::Back;
using s3api_testing::digest;
using s3api_testing::member_of;

using StorageUploadTest = s3api_testing::StorageTransferTest;

// An empty local leaves localPath out, which makes the route ask the file chooser; an empty sub
// and an unset parallelism are left out too. A parallelism of 0 is still sent, and one case below
// depends on that.
std::string upload_body(const std::string& local, const std::string& sub = {}, std::optional<int> parallelism = {}) {
  json::Object o;
  if (!sub.empty()) o.set("sub", sub);
  if (!local.empty()) o.set("localPath", local);
  if (parallelism) o.set("parallelism", static_cast<std::int64_t>(*parallelism));
  return json::to_string(json::Value(std::move(o)));
}

TEST_P(StorageUploadTest, AFileGoesUnderThePrefixAndAFolderTreeWithoutWhatItsLinksReach) {
  auto store = connect("backup");
  ASSERT_TRUE(store);
  // Larger than one put, so the object store's multipart road is taken.
  std::string big(9 * 1024 * 1024 + 17, '\0');
  // Neighbouring bytes differ (0, 16, 32, 49 for the first four), so data moved by even one byte
  // would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  const std::string report = file("data/report.pdf", big);
  choose({report, file("data/other1", "1"), file("data/other2", "2")});
  // No localPath is sent, so the path comes from the chooser. The key is the connection's prefix,
  // then sub, then the file's own name: backup + docs/ + report.pdf.
  const std::string id = started("upload", upload_body("", "docs/"));
  auto row = wait_ended(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "label"), "\"Uploading report.pdf\"");
  EXPECT_EQ(text(*row, "doneMsg"), "\"Uploaded report.pdf\"") << text(*row, "error");
  EXPECT_EQ(text(*row, "uploading"), "true");
  EXPECT_EQ(text(*row, "done"), std::to_string(big.size()));
  EXPECT_EQ(keys(*store), std::vector<std::string>{"backup/docs/report.pdf"}) << "only the first chosen file";
  EXPECT_EQ(digest(stored(*store, "backup/docs/report.pdf")), digest(big));

  file("photos/a.jpg", "aaaa");
  file("photos/trip/b.jpg", "bb");
  file("photos/trip/day1/c.jpg", "c");
  file("elsewhere/x.jpg", "x");
  // The link sits inside the tree but points to a folder outside it. A walk that followed it would
  // add x.jpg as a fourth file and an eighth byte, failing the checks on the row and the keys
  // below.
  ASSERT_EQ(::symlink(dir("elsewhere").c_str(), dir("photos/trip/link").c_str()), 0);
  // A typed path is accepted only if the picker gave it before, so the folder is recorded as
  // picked first.
  pick(dir("photos"), true);
  // A typed path is trimmed, and its folder is found without the flag.
  const std::string folder_id = started("upload", upload_body("  " + dir("photos") + " "));
  row = wait_ended(folder_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "label"), "\"Uploading photos/\"");
  EXPECT_EQ(text(*row, "doneMsg"), "\"Uploaded 3 file(s) from photos/\"") << text(*row, "error");
  // Progress counts bytes over the whole tree, not files: 4 + 2 + 1 = 7.
  EXPECT_EQ(text(*row, "done"), "7");
  EXPECT_EQ(text(*row, "total"), "7");
  // The store still holds the first upload. The folder's own name stays in the keys, so
  // photos/trip/b.jpg lands under backup/photos/trip/.
  EXPECT_EQ(keys(*store), (std::vector<std::string>{"backup/docs/report.pdf", "backup/photos/a.jpg",
                                                    "backup/photos/trip/b.jpg", "backup/photos/trip/day1/c.jpg"}));
  EXPECT_EQ(stored(*store, "backup/photos/trip/day1/c.jpg"), "c");
}

// Every put is held at the gate, so the number waiting there is the number of files the upload
// sends at once.
TEST_P(StorageUploadTest, FilesInFlightFollowTheParallelismCappedAtEight) {
  struct Case {
    std::optional<int> parallelism;
    int files;
    std::size_t at_once;
  };
  // The request for 0 still runs one file at a time, 20 is cut to 8 although 12 files are ready,
  // and 3 is used as given with 5 files.
  for (const Case c : {Case{0, 3, 1}, Case{20, 12, 8}, Case{3, 5, 3}}) {
    auto store = connect("", true);
    ASSERT_TRUE(store);
    // The file count is part of the name (many3, many12, many5), so each case walks a folder
    // holding only its own files.
    const std::string folder = "many" + std::to_string(c.files);
    for (int i = 0; i < c.files; ++i) file(folder + "/f" + std::to_string(i), std::string(10, 'a' + i));
    pick(dir(folder), true);
    // The gate must close before the upload starts, or early puts could finish uncounted.
    gated_->hold();
    const std::string id = started("upload", upload_body(dir(folder), {}, c.parallelism));
    ASSERT_TRUE(gated_->wait_arrived(c.at_once));
    // Nothing is published before a file has been stored.
    const auto before = wait_row(id, [](const json::Object&) { return true; });
    ASSERT_TRUE(before);
    // The total is 0 as well: the sizes found by the walk are not shown until the first file is
    // stored.
    EXPECT_EQ(text(*before, "done") + "/" + text(*before, "total"), "0/0");
    gated_->open();
    const auto row = wait_ended(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(text(*row, "doneMsg"), "\"Uploaded " + std::to_string(c.files) + " file(s) from " + folder + "/\"");
    // wait_arrived showed that at least at_once puts ran together; this shows that there were
    // never more, also after the gate opened.
    EXPECT_EQ(gated_->most_waiting(), c.at_once) << "parallelism " << c.parallelism.value_or(-1);
    EXPECT_EQ(keys(*store).size(), static_cast<std::size_t>(c.files));
    // Emptied so that the key count of the next case covers only its own files.
    for (const auto& k : keys(*store)) run(store->remove(k));
  }
}

TEST_P(StorageUploadTest, AFailingFileStopsTheRestAndACancelKeepsWhatWasStored) {
  auto store = connect("", true);
  ASSERT_TRUE(store);
  for (const char* name : {"one", "two", "three"}) file(std::string("f/") + name, name);
  pick(dir("f"), true);
  // With a parallelism of 1 the files go strictly one after another: the first is stored, the
  // second put fails and the third is never tried. The order of the names is not assumed, so only
  // the number of keys is checked.
  gated_->fail_nth(quarn::testing::FaultyObjectStore::Op::Put, 2, Error(ErrorKind::Io, "second refused"));
  std::string id = started("upload", upload_body(dir("f"), {}, 1));
  auto row = wait_ended(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "error"), "\"second refused\"");
  EXPECT_EQ(keys(*store).size(), 1u) << "the file after the failing one never went";
  // The second half starts from an empty store, so the single key counted at its end can only come
  // from the cancelled upload.
  run(store->remove(keys(*store).front()));

  // Held at the second file: the first stays stored, the rest never go, no success is shown.
  gated_->clear_faults();
  gated_->hold();
  // One put may pass and the next one waits. When two have arrived, the first file has been
  // stored, because the second is not sent before that.
  gated_->allow(1);
  id = started("upload", upload_body(dir("f"), {}, 1));
  ASSERT_TRUE(gated_->wait_arrived(2));
  EXPECT_EQ(post("cancel", R"({"id":")" + id + "\"}"), R"({"ok":true})");
  // The cancel route ends the row by itself, so an ended row does not prove that the job has
  // stopped. The store has to be idle before its keys are counted.
  ASSERT_TRUE(gated_->wait_idle());
  row = wait_ended(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "cancelled"), "true");
  // A cancelled row is neither a success nor a failure, so both texts stay null.
  EXPECT_EQ(text(*row, "doneMsg"), "null");
  EXPECT_EQ(text(*row, "error"), "null");
  EXPECT_EQ(keys(*store).size(), 1u);
}

TEST_P(StorageUploadTest, ABondedFileIsCountedPerAddress) {
  if (GetParam() != Back::S3rver) GTEST_SKIP() << "only S3 connections bond";
  auto store = connect("");
  ASSERT_TRUE(store);
  const std::string bytes(17 * 1024 * 1024, 'b');
  const std::string path = file("bonded.bin", bytes);
  pick(path, false);
  // The request alone decides: without interfaces a connection that bonds does not.
  storage().connection.with([](auto& c) {
    // The addresses are set on the connection itself, yet the upload below names no interfaces,
    // and perNic must stay empty.
    c->client.local_addrs = {boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("127.0.0.2")};
  });
  auto row = wait_ended(started("upload", upload_body(path)));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "doneMsg"), "\"Uploaded bonded.bin\"") << text(*row, "error");
  EXPECT_EQ(json::to_string(*progress().as_object()->find("perNic")), "[]");

  // Each bound transfer shows its own bytes per address, summing to the object's size.
  auto lanes_sum = [&] {
    // The value is kept in a local because nics refers into it; a reference into the temporary
    // would dangle after this statement.
    const auto shown = progress();
    const auto& nics = *shown.as_object()->find("perNic")->as_array();
    EXPECT_EQ(nics.size(), 2u) << json::to_string(shown);
    std::uint64_t sum = 0;
    std::vector<std::string> ips;
    for (const auto& n : nics) {
      sum += *n.as_object()->find("bytes")->as_uint();
      ips.push_back(*n.as_object()->find("ip")->as_string());
    }
    EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    return sum;
  };
  // Removed so that the digest below is taken from the bound upload and not from the object the
  // first one left.
  run(store->remove("bonded.bin"));
  // The name eth0 is not an address and gets no lane: the request lists three entries, but two
  // rows are expected.
  row = wait_ended(started("upload", R"({"localPath":")" + path + R"(","interfaces":["127.0.0.1","127.0.0.2","eth0"]})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "doneMsg"), "\"Uploaded bonded.bin\"") << text(*row, "error");
  EXPECT_EQ(digest(stored(*store, "bonded.bin")), digest(bytes));
  EXPECT_EQ(lanes_sum(), bytes.size());

  const std::string dl = dir("dl");
  std::filesystem::create_directories(dl);
  pick(dl, true);
  // The same file comes back over both addresses. The counters start anew for each transfer: the
  // sum must be 17 MiB again, not the 34 MiB of both together.
  row = wait_ended(started(
      "download", R"({"key":"bonded.bin","name":"back.bin","destDir":")" + dl + R"(","interfaces":["127.0.0.1","127.0.0.2"]})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "error"), "null");
  EXPECT_EQ(digest(quarn::testing::read_file_text(dl + "/back.bin")), digest(bytes));
  EXPECT_EQ(lanes_sum(), bytes.size());
}

// Each test runs once per back end; the bonded one skips itself on the folder.
INSTANTIATE_TEST_SUITE_P(Backends, StorageUploadTest, ::testing::Values(Back::S3rver, Back::Folder),
                         s3api_testing::backend_name);

// What the route refuses or asks before anything is registered; one back end is enough.
using StorageUploadRoute = s3api_testing::StorageTransferTest;

TEST_P(StorageUploadRoute, TheDialogOpensOneAtATimeOnItsOwnFlag) {
  ASSERT_TRUE(connect(""));
  EXPECT_EQ(post("upload", "{}"), R"({"cancelled":true,"ok":true})");
  // A blank path is trimmed to nothing and then treated like a missing one, so this request opens
  // the chooser too.
  EXPECT_EQ(post("upload", R"({"localPath":"   "})"), R"({"cancelled":true,"ok":true})");
  // The daemon's other dialog does not hold this one back.
  daemon_->state().dialog_open->store(true);
  EXPECT_EQ(post("upload", "{}"), R"({"cancelled":true,"ok":true})");
  daemon_->state().dialog_open->store(false);
  EXPECT_EQ(row_count(), 0u);

  // The two FIFOs hold the chooser at known points: opening one end blocks until the other end is
  // opened, so no sleep is needed.
  ASSERT_EQ(::mkfifo(dir("opened").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir("release").c_str(), 0600), 0);
  // The request does not return while its dialog is open, so it needs a thread of its own, as does
  // the blocking read of the first FIFO.
  auto first = std::async(std::launch::async, [this] { return post("upload", "{}"); });
  auto opened = std::async(std::launch::async, [this] { return quarn::testing::read_file_text(dir("opened")); });
  // Only after this is the first dialog surely open; a second request sent sooner might win the
  // flag itself.
  ASSERT_EQ(opened.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the chooser never opened";
  EXPECT_EQ(post("upload", "{}"),
            R"({"error":"a file dialog is already open — finish or cancel it first","missing":false,"ok":false})");
  // The temporary stream closes at the end of the statement, which gives the reader its end of
  // file and lets the first request finish.
  std::ofstream(dir("release")) << "go\n";
  ASSERT_EQ(first.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(first.get(), R"({"cancelled":true,"ok":true})");
  std::filesystem::remove(dir("opened"));
  std::filesystem::remove(dir("release"));
  EXPECT_EQ(post("upload", "{}"), R"({"cancelled":true,"ok":true})") << "free again once the dialog closed";
  {
    // The override lasts for this block only. A chooser that cannot be started is reported as an
    // error, unlike one closed without a choice, which counts as cancelled.
    EnvOverride missing({{"QUARN_WEBD_PICKER", dir("no-such-chooser")}});
    const std::string failed = post("upload", "{}");
    EXPECT_TRUE(failed.starts_with(R"({"error":"file picker: )")) << failed;
  }
  EXPECT_EQ(row_count(), 0u);
}

TEST_P(StorageUploadRoute, RefusalsRegisterNothingAndWalkFailuresEndTheRow) {
  EXPECT_EQ(post("upload", "{}"), R"({"error":"not connected","missing":false,"ok":false})");
  ASSERT_TRUE(connect(""));
  const std::string never = file("never/picked.txt", "n");
  // The file exists, but the picker never gave it. The message holds the trimmed path, without the
  // spaces that were sent.
  EXPECT_EQ(member_of(post("upload", upload_body(" " + never + "  ")), "error"),
            json::to_string(json::Value(std::string(REFUSE_UPLOAD) + never)));
  // Once picked, the path passes that check, so the next refusal can only be about sub.
  pick(never, false);
  EXPECT_EQ(member_of(post("upload", upload_body(never, "docs/../..")), "error"), "\"bad object key: docs/../..\"");
  auto without = client();
  without.csrf.reset();
  EXPECT_EQ(without.post("/api/s3/upload", upload_body(never)).status, 403);
  // Wrong types, a repeated key and an array in place of the object. These carry the token, so a
  // 403 would mean that they were stopped for another reason than their content.
  for (const std::string body : {R"({"parallelism":"x"})", R"({"interfaces":"a"})", R"({"folder":1})",
                                 R"({"sub":"a","sub":"b"})", R"(["", "", 1, [], false, 7])"}) {
    const auto reply = client().post("/api/s3/upload", body);
    EXPECT_NE(reply.status, 200) << body;
    EXPECT_NE(reply.status, 403) << body;
  }
  EXPECT_EQ(row_count(), 0u);

  std::filesystem::create_directories(dir("hollow/a/b"));
  std::filesystem::create_directories(dir("hollow/c"));
  pick(dir("hollow"), true);
  // The walk runs after registration. A tree of empty folders therefore gets an id, and the
  // failure shows up in its row instead of the reply.
  auto row = wait_ended(started("upload", upload_body(dir("hollow"))));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "error"), json::to_string(json::Value(dir("hollow") + " has no files to upload")));
  // The flag makes a file a folder upload, which cannot list it.
  const std::string plain = file("plain.txt", "p");
  pick(plain, false);
  row = wait_ended(started("upload", R"({"localPath":")" + plain + R"(","folder":true})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "label"), "\"Uploading plain.txt/\"");
  // Only the start is compared, as the rest is the system's own wording.
  EXPECT_TRUE(text(*row, "error").starts_with("\"read " + plain + ": ")) << text(*row, "error");
}

INSTANTIATE_TEST_SUITE_P(Folder, StorageUploadRoute, ::testing::Values(Back::Folder), s3api_testing::backend_name);

}  // namespace
}  // namespace quarn::webd
