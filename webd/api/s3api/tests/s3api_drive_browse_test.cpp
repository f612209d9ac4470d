// The storage browser's routes on a Google Drive connection against the Google stand-in: listings
// that remember ids, removals, renames across folders with their retries, and new folders.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/gdrive_helpers.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;
using quarn::testing::FakeGoogle;
using quarn::testing::FakeReply;
using quarn::testing::ScopedEnv;
using s3api_testing::member_of;

// Puts an opened Drive client straight into the daemon's storage, without the connect route, so
// that the tests can keep a handle on its path cache. Members are built in the order they are
// declared: base_ reads the address of google_, so google_ must come first, and the environment is
// set before SetUp opens the client.
class DriveBrowse : public s3api_testing::StorageApiTest {
 protected:
  void SetUp() override {
    StorageApiTest::SetUp();
    ASSERT_TRUE(google_.ok()) << google_.error();
    s3::Profile p;
    p.id = "d1";
    p.name = "d1";
    p.provider_id = "google-drive";
    // The opening is a coroutine run on rt_; get() blocks the test until it has finished.
    auto opened = asio::co_spawn(rt_.executor(), s3::open_storage_client(p, google_.add_grant()), asio::use_future).get();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // The cache handle is shared, so the tests see what the routes store in it. It must be taken
    // before the next line moves the client away.
    ids_ = std::get<s3::DriveClient>(opened->backend).ids;
    storage().connection.with([&](auto& c) { c = StorageConnection{"d1", std::move(*opened)}; });
  }
  std::string post(const std::string& route, const std::string& body) { return client().post(route, body).body; }
  // Unlike member_of, this gives the error without its quotes. A reply with no error text comes
  // back whole inside "(none: ...)", so a failed comparison shows it.
  std::string error_of(const std::string& body) {
    auto v = json::parse(member_of(body, "error"));
    return v && v->as_string() ? *v->as_string() : "(none: " + body + ")";
  }

  FakeGoogle google_;
  ScopedEnv base_{"QUARN_GOOGLE_API_BASE", google_.base_url().c_str()};
  ScopedEnv id_{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"};
  ScopedEnv secret_{"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"};
  Runtime rt_{2};
  s3::SharedPathCache ids_;
};

TEST_F(DriveBrowse, ListingsReadOddFieldsRememberIdsAndMissingFoldersListEmpty) {
  const std::string docs = google_.add_folder("docs");
  google_.add_file("a.txt", docs, "12345");
  google_.add_file("note.txt");
  // A missing folder, a file used as a folder and a missing subfolder each list as empty, not as
  // an error.
  for (const std::string prefix : {"missing", "note.txt", "docs/missing"}) {
    json::Object o;
    o.set("prefix", prefix);
    const std::string reply = post("/api/s3/list", json::to_string(json::Value(std::move(o))));
    EXPECT_EQ(member_of(reply, "entries"), "[]") << prefix << ": " << reply;
  }
  std::string reply = post("/api/s3/list", R"({"prefix":"/docs/"})");
  EXPECT_EQ(member_of(reply, "entries"),
            R"([{"isDir":false,"key":"docs/a.txt","modified":1767323045,"name":"a.txt","size":5}])");

  google_.script("GET", "/drive/v3/files",
                 {FakeReply{200, R"({"files":[{"id":"x1","name":"odd","size":"12x"},)"
                                 R"({"id":"f1","name":"F","mimeType":"application/vnd.google-apps.folder",)"
                                 R"("modifiedTime":"2026-01-02T04:04:05.250+01:00"}]})"}});
  reply = post("/api/s3/list", "{}");
  EXPECT_EQ(member_of(reply, "entries"),
            R"([{"isDir":true,"key":"F","modified":1767323045,"name":"F","size":0},)"
            R"({"isDir":false,"key":"odd","modified":null,"name":"odd","size":0}])");
  // The listed id is used as it is: no lookup before the delete.
  const auto gets = google_.requests("GET", "/drive/v3/files").size();
  google_.script("DELETE", "/drive/v3/files/x1", {FakeReply{204, ""}});
  EXPECT_EQ(post("/api/s3/rm", R"({"key":"odd"})"), R"({"ok":true})");
  EXPECT_EQ(google_.requests("GET", "/drive/v3/files").size(), gets);
  EXPECT_EQ(google_.requests("DELETE", "/drive/v3/files/x1").size(), 1u);
}

TEST_F(DriveBrowse, RemovalsCountFilesAndRefuseTheRoot) {
  const std::string docs = google_.add_folder("docs");
  google_.add_file(".keep", docs);
  const std::string inner = google_.add_folder("inner", docs);
  google_.add_file("deep.txt", inner, "d");
  struct Case {
    std::string body, reply_or_error;
  };
  // The cases run in this order on one tree, with the removal of docs last. It counts 2, for .keep
  // and deep.txt; the folders docs and inner are not counted. A folder that does not exist removes
  // 0 and succeeds, while a missing single file is an error.
  const std::vector<Case> cases = {
      {R"({"sub":"","recursive":true})", "refusing to delete the Drive root"},
      {R"({"sub":"nothing","recursive":true})", R"({"deleted":0,"ok":true})"},
      {R"({"key":""})", "no such file in Drive: "},
      {R"({"sub":"docs","recursive":true})", R"({"deleted":2,"ok":true})"},
  };
  for (const Case& c : cases) {
    const std::string reply = post("/api/s3/rm", c.body);
    // An expectation that begins with a brace is the whole reply; any other is the error text
    // alone.
    if (c.reply_or_error.starts_with('{'))
      EXPECT_EQ(reply, c.reply_or_error) << c.body;
    else
      EXPECT_EQ(error_of(reply), c.reply_or_error) << c.body;
  }
  EXPECT_FALSE(google_.item(docs));
}

TEST_F(DriveBrowse, RenamesPatchOnceAndMoveAcrossFolders) {
  const std::string a = google_.add_folder("a");
  const std::string b = google_.add_file("b.txt", a, "b");
  const std::string top = google_.add_file("top.txt", "root", "t");

  EXPECT_EQ(post("/api/s3/rename", R"({"from":"/a/b.txt/","to":"a/c.txt"})"), R"({"ok":true})");
  auto patches = google_.requests("PATCH", "/drive/v3/files/" + b);
  ASSERT_EQ(patches.size(), 1u);
  // A rename inside one folder changes only the name, so the query carries no parents to add or
  // remove.
  EXPECT_TRUE(patches[0].target.ends_with("?fields=id")) << patches[0].target;
  EXPECT_EQ(google_.item(b)->name, "c.txt");

  EXPECT_EQ(post("/api/s3/rename", R"({"from":"a/c.txt","to":"x/y/c.txt"})"), R"({"ok":true})");
  // The missing folders x and y were made on the way; going up the parents from the file checks
  // both.
  const std::string y = google_.item(b)->parent;
  EXPECT_EQ(google_.item(y)->name, "y");
  EXPECT_EQ(google_.item(google_.item(y)->parent)->name, "x");
  patches = google_.requests("PATCH", "/drive/v3/files/" + b);
  ASSERT_EQ(patches.size(), 2u);
  // The new name and the move go out in one request, which adds the new parent and removes the old
  // one together.
  EXPECT_EQ(patches[1].param("addParents"), y);
  EXPECT_EQ(patches[1].param("removeParents"), a);

  EXPECT_EQ(post("/api/s3/rename", R"({"from":"top.txt","to":"sub/top.txt"})"), R"({"ok":true})");
  patches = google_.requests("PATCH", "/drive/v3/files/" + top);
  ASSERT_EQ(patches.size(), 1u);
  // The file was at the top level, so its old parent is sent under the alias "root".
  EXPECT_EQ(patches[0].param("removeParents"), "root");

  // The same path, however written, sends nothing.
  EXPECT_EQ(post("/api/s3/rename", R"({"from":"sub/top.txt","to":"/sub/top.txt/"})"), R"({"ok":true})");
  EXPECT_EQ(google_.requests("PATCH", "/drive/v3/files/" + top).size(), 1u);
  // The error gives the path with its outer slashes trimmed.
  EXPECT_EQ(error_of(post("/api/s3/rename", R"({"from":"/a/none.txt/","to":"a/z"})")), "no such file in Drive: a/none.txt");
}

TEST_F(DriveBrowse, RenameFailuresRetryRefreshAndClipTheBody) {
  const std::string f = google_.add_file("f.txt", "root", "f");
  ASSERT_EQ(post("/api/s3/list", "{}").find("f.txt") != std::string::npos, true);
  google_.script("PATCH", "/drive/v3/files/" + f,
                 {FakeReply{503, "busy"}, FakeReply{503, "busy"}, FakeReply{503, "still busy"}});
  EXPECT_EQ(error_of(post("/api/s3/rename", R"({"from":"f.txt","to":"g.txt"})")),
            "rename: HTTP 503 Service Unavailable still busy");
  EXPECT_EQ(google_.requests("PATCH", "/drive/v3/files/" + f).size(), 3u);

  const auto refreshes = google_.token_requests();
  // One expired answer costs one new access token, and the repeated request then succeeds, so the
  // file is g.txt from here on.
  google_.script("PATCH", "/drive/v3/files/" + f, {FakeReply{401, "expired"}});
  EXPECT_EQ(post("/api/s3/rename", R"({"from":"f.txt","to":"g.txt"})"), R"({"ok":true})");
  EXPECT_EQ(google_.token_requests(), refreshes + 1);

  // Of the 2000 characters the error keeps the first 600, so a single z in it would show a wrong
  // cut. Only one 404 is scripted: a retry would have succeeded, so the error also shows that
  // there was none.
  const std::string body = std::string(600, 'k') + std::string(1400, 'z');
  google_.script("PATCH", "/drive/v3/files/" + f, {FakeReply{404, body}});
  EXPECT_EQ(error_of(post("/api/s3/rename", R"({"from":"g.txt","to":"h.txt"})")),
            "rename: HTTP 404 Not Found " + std::string(600, 'k'));
}

TEST_F(DriveBrowse, ARenamedFolderLeavesNoCachedPathBelowItAndFoldersAreMade) {
  const std::string d = google_.add_folder("d");
  google_.add_file("in.txt", d, "i");
  // This listing puts d/in.txt in the cache, which gives the checks after the rename something to
  // find missing.
  ASSERT_NE(post("/api/s3/list", R"({"prefix":"d"})").find("d/in.txt"), std::string::npos);
  EXPECT_EQ(post("/api/s3/rename", R"({"from":"d","to":"e"})"), R"({"ok":true})");
  EXPECT_FALSE(s3::lookup_drive_id(*ids_, "d/in.txt", s3::PathKind::Any));
  EXPECT_FALSE(s3::lookup_drive_id(*ids_, "d", s3::PathKind::Any));
  // A rename keeps the Drive id, so the new path is cached with the old folder's id, while an
  // entry left under the old path would still lead to the file.
  EXPECT_EQ(s3::lookup_drive_id(*ids_, "e", s3::PathKind::Folder), d);

  EXPECT_EQ(post("/api/s3/mkdir", R"({"sub":"/m//n/"})"), R"({"ok":true})");
  // Counted after the first mkdir, which had folders to make. The same path written plainly and
  // the empty path, which is the root, must add no request.
  const auto posts = google_.requests("POST", "/drive/v3/files").size();
  EXPECT_EQ(post("/api/s3/mkdir", R"({"sub":"m/n"})"), R"({"ok":true})");
  EXPECT_EQ(post("/api/s3/mkdir", R"({"sub":""})"), R"({"ok":true})");
  EXPECT_EQ(google_.requests("POST", "/drive/v3/files").size(), posts);
}

}  // namespace
}  // namespace quarn::webd
