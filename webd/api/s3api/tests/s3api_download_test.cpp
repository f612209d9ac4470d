// Downloads through the daemon's route from s3rver and from a local folder: objects and folders
// land inside the chosen folder under names made safe, with the bytes checked; markers are skipped
// but counted; a failed download leaves an earlier file whole, a cancelled folder keeps what was
// saved; and the refusals that register nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "s3/folder_download.hpp"
#include "tests/support/eventually.hpp"
#include "webd/api/s3api/tests/s3api_transfer_fixture.hpp"
#include "webd/picker/picker.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using s3api_testing::Back;
using s3api_testing::digest;
using s3api_testing::member_of;

using StorageDownloadTest = s3api_testing::StorageTransferTest;

// Built with the JSON writer so that any name or path is escaped correctly.
std::string object_body(const std::string& key, const std::string& name, const std::string& dest) {
  json::Object o;
  o.set("key", key);
  o.set("name", name);
  o.set("destDir", dest);
  return json::to_string(json::Value(std::move(o)));
}

// Without a parallelism the field is left out altogether, which leaves the choice to the route.
std::string folder_body(const std::string& sub, const std::string& name, const std::string& dest,
                        std::optional<int> parallelism = {}) {
  json::Object o;
  o.set("recursive", true);
  o.set("sub", sub);
  o.set("name", name);
  o.set("destDir", dest);
  if (parallelism) o.set("parallelism", static_cast<std::int64_t>(*parallelism));
  return json::to_string(json::Value(std::move(o)));
}

// The files below `root`, as "relative path=bytes", sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  // Folders themselves are not listed, so an empty one does not show in the result. A root that
  // does not exist makes the iterator throw, which fails the test.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out.push_back(fs::relative(e.path(), root).string() + "=" + quarn::testing::read_file_text(e.path().string()));
  // Directory iteration has no set order, so the comparisons with fixed lists need the sort.
  std::sort(out.begin(), out.end());
  return out;
}

// Keys as no local folder could hold them: each segment made safe, empty ones dropped.
TEST(StorageDownloadPaths, EverySegmentBelowTheFolderIsMadeSafe) {
  const fs::path root = "/dest/photos";
  // A ".." is replaced, not resolved: "../../etc/passwd" becomes two download.bin folders and then
  // etc/passwd, still below the root. In "q?:" both the question mark and the colon turn into
  // underscores. "//" holds only empty segments and gives the root itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trip//b.jpg", "/dest/photos/trip/b.jpg"},    {"a.jpg", "/dest/photos/a.jpg"},
      {"../../etc/passwd", "/dest/photos/download.bin/download.bin/etc/passwd"},
      {"./x", "/dest/photos/download.bin/x"},        {"q?:/r*|.txt", "/dest/photos/q__/r__.txt"},
      {"//", "/dest/photos"},
  };
  for (const auto& [relative, lands] : cases) EXPECT_EQ(s3::folder_item_path(root, relative, relative), lands) << relative;
  // The command line leaves empty and dot segments out, and says so.
  std::vector<std::string> dropped;
  // With a callback the same segments are dropped instead of replaced, each reported with the key.
  // In "a/../b//c" the ".." does not take "a" away with it, so the result is a/b/c, and the two
  // reports come in path order.
  EXPECT_EQ(s3::folder_item_path(root, "a/../b//c", "k", [&](std::string_view part, std::string_view key) {
              dropped.push_back(std::string(part) + "@" + std::string(key));
            }),
            "/dest/photos/a/b/c");
  EXPECT_EQ(dropped, (std::vector<std::string>{"..@k", "@k"}));
}

TEST_P(StorageDownloadTest, ObjectsAndFoldersLandInsideTheChosenFolder) {
  auto store = connect("pre");
  ASSERT_TRUE(store);
  // The size, 3145733 bytes, is no whole number of MiB, and the bytes vary with their index, so a
  // lost tail or a stretch left as zeroes changes the digest.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  put(*store, "pre/one.bin", big);
  put(*store, "pre/photos/a.jpg", "aaaa");
  put(*store, "pre/photos/.keep", "");
  put(*store, "pre/photos/trip/day1/b.jpg", "bb");
  put(*store, "pre/empty/.keep", "k");
  const std::string dl = dir("dl");
  fs::create_directories(dl);
  // A destination has to be picked before a download may use it; the refusals test below shows the
  // answer for a folder that was not.
  pick(dl, true);

  auto row = wait_ended(started("download", object_body("pre/one.bin", "one.bin", dl)));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "label"), "\"Downloading one.bin\"");
  EXPECT_EQ(text(*row, "uploading"), "false");
  // The expected text goes through the same JSON writer, so the arrow and the path are escaped as
  // they are in the row.
  EXPECT_EQ(text(*row, "doneMsg"), json::to_string(json::Value("Saved one.bin \u2192 " + dl + "/one.bin")))
      << text(*row, "error");
  EXPECT_EQ(digest(quarn::testing::read_file_text(dl + "/one.bin")), digest(big));

  // Names made safe never leave the folder.
  struct Named {
    std::string name, lands;
  };
  // For a single object only the last segment of the name counts: "a/../../b" is saved as b. A
  // name with nothing usable, empty or "..", falls back to download.bin.
  for (const Named& n : {Named{"../x", "x"}, Named{"", "download.bin"}, Named{"a/../../b", "b"}, Named{"..", "download.bin"}}) {
    // Two of the names land on download.bin, so a file left from the earlier round would pass for
    // the later one if it were not removed first.
    fs::remove(dl + "/" + n.lands);
    row = wait_ended(started("download", object_body("pre/photos/a.jpg", n.name, dl)));
    ASSERT_TRUE(row);
    EXPECT_EQ(quarn::testing::read_file_text(dl + "/" + n.lands), "aaaa") << n.name;
  }
  // These are the places beside the chosen folder where "../x" and "a/../../b" would land if their
  // dots were followed.
  EXPECT_FALSE(fs::exists(dir("x")));
  EXPECT_FALSE(fs::exists(dir("b")));

  // The blanks and the slash around the folder must be trimmed for it to match the keys below
  // pre/photos/. The label adds its own slash.
  row = wait_ended(started("download", folder_body(" photos/ ", "photos", dl)));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "label"), "\"Downloading photos/\"");
  EXPECT_EQ(text(*row, "doneMsg"),
            json::to_string(json::Value("Saved 2 object(s) from photos/ \u2192 " + dl + "/photos")))
      << text(*row, "error");
  // The total is in bytes: 4 for a.jpg, 2 for b.jpg and 0 for the empty marker.
  EXPECT_EQ(text(*row, "total"), "6");
  EXPECT_EQ(tree(dl + "/photos"), (std::vector<std::string>{"a.jpg=aaaa", "trip/day1/b.jpg=bb"}));

  row = wait_ended(started("download", folder_body("empty", "empty", dl)));
  ASSERT_TRUE(row);
  // The marker is not saved, yet it proves that the folder exists, so the download succeeds with 0
  // objects. The next case has no key at all below its folder and fails.
  EXPECT_EQ(text(*row, "doneMsg"), json::to_string(json::Value("Saved 0 object(s) from empty/ \u2192 " + dl + "/empty")));
  row = wait_ended(started("download", folder_body("nothing", "nothing", dl)));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "error"), "\"no objects under 'nothing'\"");
  // With no prefix and no folder, the whole bucket.
  connect("");
  row = wait_ended(started("download", folder_body("", "all", dl, 20)));
  ASSERT_TRUE(row);
  // The message takes the folder's name from "name", as "sub" is empty here. The three saved are
  // one.bin, a.jpg and b.jpg; both markers are left out.
  EXPECT_EQ(text(*row, "doneMsg"),
            json::to_string(json::Value("Saved 3 object(s) from all/ \u2192 " + dl + "/all")))
      << text(*row, "error");
  // Without a connection prefix, "pre" is part of the key and so becomes a folder below all/.
  EXPECT_EQ(digest(quarn::testing::read_file_text(dl + "/all/pre/one.bin")), digest(big));
}

TEST_P(StorageDownloadTest, AFailureLeavesTheEarlierFileAndACancelKeepsWhatWasSaved) {
  auto store = connect("", true);
  ASSERT_TRUE(store);
  for (const char* k : {"f/1", "f/2", "f/3"}) put(*store, k, std::string("object ") + k);
  const std::string dl = dir("dl");
  fs::create_directories(dl);
  pick(dl, true);
  // The file exists under the target name beforehand, so the failed download below must neither
  // truncate nor remove it.
  std::ofstream(dl + "/kept.txt") << "earlier";
  gated_->fail_nth(quarn::testing::FaultyObjectStore::Op::Get, 1, Error(ErrorKind::Io, "read refused"));
  auto row = wait_ended(started("download", object_body("f/1", "kept.txt", dl)));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "error"), "\"read refused\"");
  EXPECT_EQ(quarn::testing::read_file_text(dl + "/kept.txt"), "earlier");
  EXPECT_EQ(tree(dl), std::vector<std::string>{"kept.txt=earlier"}) << "nothing half-made is left";

  gated_->clear_faults();
  gated_->hold();
  // One get is let through and the folder runs one download at a time. The second get arriving
  // therefore means that f/1 is complete and f/2 is stuck, which fixes what the cancel finds.
  gated_->allow(1);
  const std::string id = started("download", folder_body("f", "f", dl, 1));
  ASSERT_TRUE(gated_->wait_arrived(2));
  EXPECT_EQ(post("cancel", R"({"id":")" + id + "\"}"), R"({"ok":true})");
  ASSERT_TRUE(gated_->wait_idle());
  row = wait_ended(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "cancelled"), "true");
  // A cancelled row is neither a failure nor a success, so both texts stay null.
  EXPECT_EQ(text(*row, "error"), "null");
  EXPECT_EQ(text(*row, "doneMsg"), "null");
  // The row ends at the cancel; the cancelled file's partial goes once its download has unwound (its
  // last write on the blocking pool, then its task on the runtime), which a busy machine delays.
  const std::vector<std::string> kept{"1=object f/1"};
  EXPECT_TRUE(quarn::testing::eventually([&] { return tree(dl + "/f") == kept; }));
  // Checked again so that a failure prints the files found, which the wait above does not.
  EXPECT_EQ(tree(dl + "/f"), kept);
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageDownloadTest, ::testing::Values(Back::S3rver, Back::Folder),
                         s3api_testing::backend_name);

using StorageDownloadRoute = s3api_testing::StorageTransferTest;

TEST_P(StorageDownloadRoute, RefusalsRegisterNothing) {
  // The body has no key or folder either, so this also shows that the connection is checked first.
  EXPECT_EQ(post("download", R"({"name":"x"})"), R"({"error":"not connected","missing":false,"ok":false})");
  auto store = connect("");
  ASSERT_TRUE(store);
  put(*store, "d/a", "a");
  const std::string downloads = daemon_->state().download_dir.string();
  // The default folder is checked like any other, also when the destination is only blanks.
  for (const std::string body : {R"({"key":"d/a","name":"a"})", R"({"key":"d/a","name":"a","destDir":"   "})"})
    EXPECT_EQ(member_of(post("download", body), "error"),
              json::to_string(json::Value(std::string(REFUSE_SAVE) + downloads)))
        << body;
  const std::string elsewhere = dir("elsewhere");
  EXPECT_EQ(member_of(post("download", object_body("d/a", "a", elsewhere)), "error"),
            json::to_string(json::Value(std::string(REFUSE_SAVE) + elsewhere)));
  // Neither body names a destination, and the default folder is still not picked at this point,
  // yet the answer is about the key: keys are checked before the folder. Dot segments in a key are
  // refused, whereas in a name they are made safe.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"key":"d/../a","name":"a"})", "bad object key: d/../a"},
           {R"({"recursive":true,"sub":"./d","name":"d"})", "bad object key: ./d"}})
    EXPECT_EQ(member_of(post("download", body), "error"), json::to_string(json::Value(error))) << body;
  auto without = client();
  without.csrf.reset();
  EXPECT_EQ(without.post("/api/s3/download", R"({"name":"x"})").status, 403);
  // A name is required, "recursive" must be a boolean, and parallelism may not be negative.
  // Excluding 403 as well as 200 shows that the body was refused, not the token.
  for (const std::string body : {R"({"key":"d/a"})", R"({"name":"a","recursive":"yes"})", R"({"name":"a","parallelism":-1})",
                                 R"(["d/a"])", R"(["d/a","a","",8,[],false,"",9])"}) {
    const auto reply = client().post("/api/s3/download", body);
    EXPECT_NE(reply.status, 200) << body;
    EXPECT_NE(reply.status, 403) << body;
  }
  // This has to come before the first download that is accepted, since it counts all rows.
  EXPECT_EQ(row_count(), 0u);

  // Once the default folder is chosen, blanks reach it; the array form names the fields in order.
  fs::create_directories(downloads);
  pick(downloads, true);
  // Later fields of the array form may be left out, but "name" may not, as the one-element array
  // above shows.
  auto row = wait_ended(started("download", R"(["d/a","saved.txt","  ",0,["127.0.0.1","eth0"]])"));
  ASSERT_TRUE(row);
  EXPECT_EQ(text(*row, "doneMsg"), json::to_string(json::Value("Saved saved.txt \u2192 " + downloads + "/saved.txt")))
      << text(*row, "error");
  EXPECT_EQ(quarn::testing::read_file_text(downloads + "/saved.txt"), "a");
  // Two downloads back to back are two rows.
  const std::string first = started("download", object_body("d/a", "one", downloads));
  // Started without waiting for the first, from the same object into the same folder, so nothing
  // but the target name differs.
  const std::string second = started("download", object_body("d/a", "two", downloads));
  EXPECT_NE(first, second);
  ASSERT_TRUE(wait_ended(first));
  ASSERT_TRUE(wait_ended(second));
}

// The alias gives the shared fixture a second suite name, which lets these tests run on the local
// folder alone while the others run on both backends.
INSTANTIATE_TEST_SUITE_P(Folder, StorageDownloadRoute, ::testing::Values(Back::Folder), s3api_testing::backend_name);

}  // namespace
}  // namespace quarn::webd
