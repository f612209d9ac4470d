// The object verbs through the dispatcher: list, delete, mv and mkdir on s3rver, on a local folder
// and on the fake Drive, with their result lines and refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/core.h>

#include "cli/storage/integrations.hpp"
#include "cli/storage/tests/storage_fixture.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::s3::Profile;

class ObjectVerbs : public StorageCommandTest {
 protected:
  void SetUp() override {
    StorageCommandTest::SetUp();
    sign_in_without_key();
    ASSERT_TRUE(s3rver_.ok()) << s3rver_.error();
    ASSERT_TRUE(google_.ok()) << google_.error();
    // "s3" and "team" share one bucket and differ in the prefix, so what a verb does through
    // "team" can be checked by its full keys through "s3".
    auto bucket = [&](std::string id, std::string prefix) {
      Profile p = profile(id, id, "minio", s3rver_.bucket());
      p.endpoint = s3rver_.endpoint();
      p.access_key = quarn::testing::S3rver::access_key;
      p.path_style = p.allow_http = true;
      p.prefix = std::move(prefix);
      return p;
    };
    Profile nas = profile("nas", "nas", "local-mount", folder_.path());
    save({{bucket("s3", ""), quarn::testing::S3rver::secret_key},
          {bucket("team", "team"), quarn::testing::S3rver::secret_key},
          {nas, ""},
          {profile("drive", "drive", "google-drive", "Google Drive"), google_.add_grant("owner@example.com")}});
    // Without this removal the leftover key would appear in the root listing and in the counts of
    // the tests that clear the bucket.
    put("s3", {{"-probe.txt", ""}});  // the server's own readiness check
  }

  // Stores objects through the integration's own connection (its clients live on one runtime).
  // An empty body with the key "-" prefixed removes the key instead.
  void put(const std::string& name, const std::vector<std::pair<std::string, std::string>>& objects) {
    // The lambda captures nothing and takes its data as parameters by value, so the coroutine
    // frame owns the copies across each suspension.
    auto r = run_async([](std::string name, auto objects) -> boost::asio::awaitable<Result<void>> {
      auto opened = co_await open_integration(name);
      if (!opened) co_return std::unexpected(opened.error());
      // std::get throws if the integration was opened with another kind of backend, so this helper
      // is for "s3", "team" and "nas", not for "drive".
      auto store = std::get<std::shared_ptr<quarn::s3::ObjectStore>>(opened->storage.backend);
      for (const auto& [key, body] : objects) {
        Result<void> done;
        if (key.starts_with('-'))
          done = co_await store->remove(key.substr(1));
        else
          done = co_await store->put(key, body);
        // Stops at the first failure and adds the key to the error; objects stored before it
        // remain.
        if (!done) co_return std::unexpected(done.error().context(key));
      }
      co_return Result<void>{};
    }(name, objects));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Lists the complete keys below the integration's own prefix. A failure is recorded by the
  // expectation before the empty set is returned, so it cannot pass for an empty bucket.
  std::set<std::string> keys(const std::string& name) {
    auto r = run_async([](std::string name) -> boost::asio::awaitable<Result<std::set<std::string>>> {
      auto opened = co_await open_integration(name);
      if (!opened) co_return std::unexpected(opened.error());
      auto store = std::get<std::shared_ptr<quarn::s3::ObjectStore>>(opened->storage.backend);
      auto listing = quarn::testing::list_objects(*store, "");
      auto listed = co_await std::move(listing);
      if (!listed) co_return std::unexpected(listed.error());
      std::set<std::string> out;
      for (const auto& o : *listed) out.insert(o.key);
      co_return out;
    }(name));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::set<std::string>{};
  }

  // The order of these members matters: google_base_ reads the address of google_ while it is
  // being constructed, so the server has to be declared first. Destruction runs the other way, and
  // the variables go before the servers.
  quarn::testing::S3rver s3rver_;
  quarn::testing::FakeGoogle google_;
  quarn::testing::TempDir folder_{"quarn-nas"};
  ScopedEnv google_base_{"QUARN_GOOGLE_API_BASE", google_.base_url().c_str()};
  ScopedEnv drive_id_{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"};
  ScopedEnv drive_secret_{"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"};
};

// The size column is 14 characters wide and right-aligned, followed by two blanks; a folder has a
// dash in place of a size.
const std::string FOLDER_ROW = "             -  ";

TEST_F(ObjectVerbs, ListPutsFoldersFirstSortsByLowerCaseNameAndHidesMarkersOnObjectStores) {
  // The sizes show that units are decimal: 1023 and 1024 bytes both print as 1.0 KB, and 1572864
  // bytes print as 1.6 MB, where units of 1024 would give 1.5. The folder "only" holds nothing but
  // its marker.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"B/x.txt", "x"},
      {"a.txt", std::string(1023, 'a')},
      {"B.txt", std::string(1024, 'b')},
      {"big.bin", std::string(1572864, 'c')},
      {"only/.keep", ""},
  };
  put("s3", objects);
  put("nas", objects);
  // The name contains a terminal control sequence. The listing has to print it in escaped form, so
  // that a file name cannot clear the user's screen.
  put("nas", {{"esc\x1b[2J.txt", "e"}});
  // Plain byte order would put "B.txt" before "a.txt". Compared in lower case, "a.txt" comes
  // first, and "b.txt" precedes "big.bin" because the dot sorts before the letter i.
  const std::string root =
      FOLDER_ROW + "B/\n" + FOLDER_ROW + "only/\n"
      "        1.0 KB  a.txt\n"
      "        1.0 KB  B.txt\n"
      "        1.6 MB  big.bin\n";
  struct Case {
    std::string name, prefix, out;
  };
  // Slashes around a prefix make no difference, and a prefix with nothing below it is an empty
  // listing, not an error.
  const std::vector<Case> cases = {
      {"s3", "", root},
      {"nas", "", root + "           1 B  esc\\u{1b}[2J.txt\n"},
      {"s3", "only", "(empty)\n"},
      {"nas", "/only/", "(empty)\n"},
      {"s3", "B", "           1 B  x.txt\n"},
      {"s3", "nothing/here", "(empty)\n"},
      {"team", "", "(empty)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.prefix);
    auto r = s3({"list", c.name, c.prefix});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The family has no events: --json prints the same lines.
  auto json = s3({"list", "s3"}, true);
  ASSERT_TRUE(json.ok) << json.error;
  EXPECT_EQ(json.out, root);
}

TEST_F(ObjectVerbs, DeleteMoveAndMkdirOnAnObjectStoreTakeKeysAsTheVerbSays) {
  // "team/dirx" shares its first letters with the folder to be deleted, and "a.txt" exists both
  // with and without the prefix, so a wrongly built key would hit the wrong object.
  put("s3", {{"team/dir/a", "1"},
             {"team/dir/sub/b", "2"},
             {"team/dir/.keep", ""},
             {"team/dirx", "3"},
             {"team/a.txt", "kept"},
             {"a.txt", "gone"},
             {"from.txt", "moved"}});
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // A trailing slash selects the prefix delete: "dir/" covers a, sub/b and the marker, which makes
  // 3. Keys lose a leading slash and doubled slashes when used, but the messages repeat them as
  // typed; mkdir appends a slash of its own, hence the two at the end.
  const std::vector<Step> steps = {
      // The prefix applies to a prefix delete and to mkdir, not to one key nor to mv.
      {{"delete", "team", "dir/"}, "Deleted 3 object(s) under dir/\n"},
      {{"delete", "team", "a.txt"}, "Deleted a.txt\n"},
      {{"mv", "team", "/from.txt", "to//here.txt"}, "Moved /from.txt -> to//here.txt\n"},
      {{"mkdir", "team", "photos/2024/"}, "Created folder photos/2024//\n"},
      {{"delete", "team", "nothing/"}, "Deleted 0 object(s) under nothing/\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[2]);
    std::vector<std::string> args = s.args;
    auto r = s3(args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, s.out);
  }
  // Seven objects, less three under the folder and less "a.txt", with one renamed and one marker
  // added, leave these four.
  EXPECT_EQ(keys("s3"), (std::set<std::string>{"team/dirx", "team/a.txt", "to/here.txt", "team/photos/2024/.keep"}));

  // A lone slash on an integration without a prefix means the whole bucket, so the count has to
  // equal the four keys above.
  auto all = s3({"delete", "s3", "/"});
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.out, "Deleted 4 object(s) under /\n");
  EXPECT_TRUE(keys("s3").empty());

  // The local folder keeps the marker as a file of its own.
  ASSERT_TRUE(s3({"mkdir", "nas", "x/y"}).ok);
  EXPECT_TRUE(fs::is_regular_file(folder_.path() + "/x/y/.keep"));
  EXPECT_EQ(fs::file_size(folder_.path() + "/x/y/.keep"), 0u);
}

TEST_F(ObjectVerbs, DriveListsEverythingRefusesItsRootAndMovesAcrossFolders) {
  const std::string docs = google_.add_folder("docs");
  google_.add_file(".keep", docs);
  google_.add_file("Report.pdf", docs, std::string(2048, 'r'));
  google_.add_folder("archive", docs);
  const std::string inner = google_.add_folder("inner", docs);
  google_.add_file("deep.txt", inner, "d");

  auto listed = s3({"list", "drive", "/docs/"});
  ASSERT_TRUE(listed.ok) << listed.error;
  // Unlike the object stores, Drive has real folders, so the empty "archive" is listed and a file
  // called ".keep" is an ordinary file that is not hidden.
  EXPECT_EQ(listed.out, FOLDER_ROW + "archive/\n" + FOLDER_ROW + "inner/\n" +
                            "           0 B  .keep\n"
                            "        2.0 KB  Report.pdf\n");
  EXPECT_EQ(s3({"list", "drive", "missing"}).out, "(empty)\n");

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // The errors name the path without its leading slash, and the root is refused before anything is
  // looked up by name.
  const std::vector<Refusal> refusals = {
      {{"delete", "drive", "/"}, "refusing to delete the Drive root"},
      {{"delete", "drive", "/docs/none.txt"}, "no such file in Drive: docs/none.txt"},
      {{"mv", "drive", "nope/a", "b"}, "no such file in Drive: nope/a"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.error);
    auto r = s3(c.args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, "");
  }
  // None of the refusals may have sent a delete. The server keeps its log for the whole test, so
  // this zero also supports the count of one at the end.
  EXPECT_EQ(google_.requests("DELETE", "/drive/v3/files").size(), 0u);

  auto report = google_.children(docs);
  std::string report_id;
  // The id is noted before the move because it stays the same while the name and the parent
  // change.
  for (const auto& item : report)
    if (item.name == "Report.pdf") report_id = item.id;
  // Neither "2024" nor "q1" exists yet, so the move has to create both on the way.
  auto moved = s3({"mv", "drive", "docs/Report.pdf", "/2024/q1/final.pdf"});
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.out, "Moved docs/Report.pdf -> /2024/q1/final.pdf\n");
  const auto patches = google_.requests("PATCH", "/drive/v3/files/" + report_id);
  ASSERT_EQ(patches.size(), 1u);
  const auto item = google_.item(report_id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "final.pdf");
  // A move between folders is one request that adds the new parent and removes the old one;
  // together with the new name in the body, nothing is copied or uploaded again.
  EXPECT_EQ(patches[0].param("addParents"), item->parent);
  EXPECT_EQ(patches[0].param("removeParents"), docs);
  EXPECT_EQ(patches[0].param("fields"), "id");
  EXPECT_EQ(patches[0].body, "{\"name\":\"final.pdf\"}");
  EXPECT_EQ(google_.item(item->parent)->name, "q1");

  // A rename in place leaves the parents alone.
  ASSERT_TRUE(s3({"mv", "drive", "2024/q1/final.pdf", "2024/q1/last.pdf"}).ok);
  const auto renames = google_.requests("PATCH", "/drive/v3/files/" + report_id);
  // The log still holds the earlier move, so the rename is the second entry.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1].param("addParents"), "");
  EXPECT_EQ(google_.item(report_id)->name, "last.pdf");

  auto made = s3({"mkdir", "drive", "new/deeper/"});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.out, "Created folder new/deeper//\n");
  EXPECT_EQ(s3({"list", "drive", "new"}).out, FOLDER_ROW + "deeper/\n");

  // A prefix delete counts the files below and removes the folder with one request.
  auto gone = s3({"delete", "drive", "docs/"});
  ASSERT_TRUE(gone.ok) << gone.error;
  // The two files are ".keep" and "inner/deep.txt"; "Report.pdf" was moved away earlier, and
  // folders are not counted.
  EXPECT_EQ(gone.out, "Deleted 2 object(s) under docs/\n");
  // Deleting a folder in Drive takes its contents with it, so one request is enough however many
  // files lie below.
  EXPECT_EQ(google_.requests("DELETE", "/drive/v3/files").size(), 1u);
  EXPECT_FALSE(google_.item(docs));
}

}  // namespace
}  // namespace quarn::cli::testing
