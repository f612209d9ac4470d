// The storage browser's routes on a connection put in place by the test: listing, removal, rename
// and new folders on s3rver and on a local folder, the refusals that keep a path inside the
// connection, and a delete failing part-way through a folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/process.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;
using s3api_testing::member_of;

// An absent prefix gives "{}", which is a different request from one with an empty prefix.
std::string list_body(std::optional<std::string> prefix) {
  json::Object o;
  if (prefix) o.set("prefix", *prefix);
  return json::to_string(json::Value(std::move(o)));
}

// The keys and names of a list reply's entries, with each entry's folder flag, size and whether
// its time is null, as one text per entry.
std::vector<std::string> entry_lines(const std::string& body) {
  // A body that does not parse or has no entries array gives an empty list, so the caller's
  // comparison shows the mismatch. Each entry must carry all five members, since they are read
  // without a check.
  std::vector<std::string> out;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return out;
  const json::Value* entries = parsed->as_object()->find("entries");
  if (!entries || !entries->as_array()) return out;
  for (const json::Value& e : *entries->as_array()) {
    const json::Object& o = *e.as_object();
    out.push_back(fmt::format("{} {} {} {} {}", *o.find("key")->as_string(), *o.find("name")->as_string(),
                              json::to_string(*o.find("isDir")), json::to_string(*o.find("size")),
                              o.find("modified")->is_null() ? "null" : "time"));
  }
  return out;
}

enum class Back { S3rver, Folder };

// Each TEST_P below runs once against s3rver and once against a local folder, so its expectations
// must hold for both or branch on GetParam().
class StorageBrowseTest : public s3api_testing::StorageApiTest, public ::testing::WithParamInterface<Back> {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test's thread until the task is done on the runtime, so it must not be called
    // from the runtime itself; an exception in the task is thrown again here.
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // Connects the back end under test with key prefix `prefix`; the store it wraps is returned.
  std::shared_ptr<s3::ObjectStore> connect(const std::string& prefix, bool faulty = false) {
    std::string secret;
    const s3::Profile p =
        s3api_testing::backend_profile(GetParam() == Back::S3rver ? &s3_ : nullptr, folder_.path(), prefix, secret);
    auto client = run(s3::open_storage_client(p, secret));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
    if (!client) return nullptr;
    // Throws when the client holds another kind of back end; both kinds under test are object
    // stores.
    auto store = std::get<std::shared_ptr<s3::ObjectStore>>(client->backend);
    if (GetParam() == Back::S3rver) run(store->remove("probe.txt"));  // s3rver's own starting object
    if (faulty) {
      // Only the connection gets the faulty wrapper. The plain store is what connect returns, so a
      // test's own puts and listings neither fail nor count towards the failing call.
      faulty_ = std::make_shared<quarn::testing::FaultyObjectStore>(store);
      client->backend = std::shared_ptr<s3::ObjectStore>(faulty_);
    }
    // Writes the connection straight into the state, so these tests do not depend on the connect
    // route.
    storage().connection.with([&](auto& c) { c = StorageConnection{"c1", std::move(*client)}; });
    return store;
  }

  // Each object holds "data", which is where the size 4 in the listings comes from. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  void put(s3::ObjectStore& s, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      auto stored = run(s.put(k, "data"));
      ASSERT_TRUE(stored.has_value()) << k << ": " << stored.error().message;
    }
  }
  std::vector<std::string> keys(s3::ObjectStore& s) {
    std::vector<std::string> out;
    auto pages = s.list_all("");
    // Pages are read until one comes back empty or fails; sorting then makes the result
    // independent of the store's order.
    for (;;) {
      auto page = run(pages->next());
      if (!page || !*page) break;
      for (auto& o : **page) out.push_back(o.key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void SetUp() override {
    StorageApiTest::SetUp();
    // A missing s3rver skips only its own half of the runs; the folder half does not need it.
    if (GetParam() == Back::S3rver && !s3_.ok()) GTEST_SKIP() << s3_.error();
  }

  Runtime rt_{2};
  quarn::testing::S3rver s3_;
  quarn::testing::TempDir folder_{"quarn-browse"};
  // Null unless connect was called with `faulty` set.
  std::shared_ptr<quarn::testing::FaultyObjectStore> faulty_;
};

TEST_P(StorageBrowseTest, ListsOneLevelSortedAndHidesMarkers) {
  auto store = connect("");
  ASSERT_TRUE(store);
  // "b" exists only through its marker and must still show as a folder, while the top-level
  // ".keep" must not show at all. "A/x" appears as the folder "A".
  put(*store, {"A/x", "b/.keep", "c.txt", "B.txt", "\xCE\xA3.txt", "\xC3\xA4.txt", "z.txt", ".keep"});
  // No prefix and "/" must list the same level, though the reply repeats each as it was sent: ""
  // for the first, "/" for the second.
  for (const std::optional<std::string>& prefix : {std::optional<std::string>(), std::optional<std::string>("/")}) {
    const auto reply = client().post("/api/s3/list", list_body(prefix));
    ASSERT_EQ(member_of(reply.body, "ok"), "true") << reply.body;
    EXPECT_EQ(member_of(reply.body, "prefix"), json::to_string(json::Value(prefix.value_or(""))));
    // ä (c3 a4) sorts before σ (cf 83) by lower-case form, z before both.
    EXPECT_EQ(entry_lines(reply.body),
              (std::vector<std::string>{"A A true 0 null", "b b true 0 null", "B.txt B.txt false 4 time",
                                        "c.txt c.txt false 4 time", "z.txt z.txt false 4 time",
                                        "\xC3\xA4.txt \xC3\xA4.txt false 4 time",
                                        "\xCE\xA3.txt \xCE\xA3.txt false 4 time"}));
  }
}

TEST_P(StorageBrowseTest, ListingJoinsThePrefixAndHidesTheFolderItself) {
  auto store = connect("backup");
  ASSERT_TRUE(store);
  put(*store, {"backup/photos/a.jpg", "backup/photos/.keep", "other/b.jpg"});
  // The spaces and the slash are dropped for the lookup, which becomes "backup/photos/", but the
  // reply repeats the prefix unchanged. An entry's key is the full one, its name only the last
  // part.
  const auto reply = client().post("/api/s3/list", list_body(" photos/ "));
  ASSERT_EQ(member_of(reply.body, "ok"), "true") << reply.body;
  EXPECT_EQ(member_of(reply.body, "prefix"), "\" photos/ \"");
  EXPECT_EQ(entry_lines(reply.body), std::vector<std::string>{"backup/photos/a.jpg a.jpg false 4 time"});
}

TEST_P(StorageBrowseTest, RemovesOneKeyUnjoinedAndFoldersWithTheirMarkers) {
  auto store = connect("backup");
  ASSERT_TRUE(store);
  put(*store, {"photos/a.jpg", "backup/photos/a.jpg", "backup/docs/.keep", "backup/docs/x/y.txt", "backup/docsy"});
  // A single key is taken as it stands: "photos/a.jpg" goes and "backup/photos/a.jpg" stays,
  // although the connection's prefix is "backup".
  auto reply = client().post("/api/s3/rm", R"({"key":"photos/a.jpg"})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // A folder, by contrast, is trimmed and joined to the prefix. "backup/docs/" covers the marker
  // and x/y.txt, hence 2; "backup/docsy" shares the letters but not the slash and survives.
  reply = client().post("/api/s3/rm", R"({"sub":" docs/ ","recursive":true})");
  EXPECT_EQ(reply.body, R"({"deleted":2,"ok":true})");
  // A folder with nothing in it is no error, only a count of 0.
  reply = client().post("/api/s3/rm", R"({"sub":"nothing","recursive":true})");
  EXPECT_EQ(reply.body, R"({"deleted":0,"ok":true})");
  EXPECT_EQ(keys(*store), (std::vector<std::string>{"backup/docsy", "backup/photos/a.jpg"}));
}

TEST_P(StorageBrowseTest, RefusesTheWholeBucketAndDotSegmentsStoringNothing) {
  // With the prefix "backup" an empty folder name would reach only that part of the bucket, yet it
  // is refused in the same words.
  for (const std::string prefix : {"", "backup"}) {
    auto store = connect(prefix);
    ASSERT_TRUE(store);
    put(*store, {"backup/a", "b"});
    struct Case {
      std::string route, body, error;
    };
    // The bad-key messages repeat the path as it was sent, neither joined to the prefix nor
    // normalised.
    const std::vector<Case> cases = {
        {"/api/s3/rm", R"({"sub":"","recursive":true})", "refusing to delete the whole bucket"},
        {"/api/s3/rm", R"({"sub":" / ","recursive":true})", "refusing to delete the whole bucket"},
        {"/api/s3/rm", R"({"sub":"x/..","recursive":true})", "bad object key: x/.."},
        {"/api/s3/rm", R"({"key":"../b"})", "bad object key: ../b"},
        {"/api/s3/mkdir", R"({"sub":"a/../../x"})", "bad object key: a/../../x"},
        {"/api/s3/rename", R"({"from":"b","to":"./c"})", "bad object key: ./c"},
        {"/api/s3/list", R"({"prefix":".."})", "bad object key: .."},
    };
    for (const Case& c : cases) {
      const auto reply = client().post(c.route, c.body);
      EXPECT_EQ(member_of(reply.body, "ok"), "false") << c.body;
      EXPECT_EQ(member_of(reply.body, "error"), json::to_string(json::Value(c.error))) << c.body;
    }
    // Checked after all the cases, so a refusal that had still removed, renamed or created
    // something would show here.
    EXPECT_EQ(keys(*store), (std::vector<std::string>{"b", "backup/a"})) << prefix;
  }
}

TEST_P(StorageBrowseTest, FolderRemovalStopsAtTheFirstFailedDelete) {
  auto store = connect("", true);
  ASSERT_TRUE(store);
  put(*store, {"f/1", "f/2", "f/3"});
  // The wrapper fails the second removal: f/1 is gone by then, f/2 is the refused one and f/3 is
  // never tried, so the last two remain.
  faulty_->fail_nth(quarn::testing::FaultyObjectStore::Op::Remove, 2, Error(ErrorKind::Io, "second refused"));
  const auto reply = client().post("/api/s3/rm", R"({"sub":"f","recursive":true})");
  EXPECT_EQ(member_of(reply.body, "error"), "\"second refused\"") << reply.body;
  EXPECT_EQ(keys(*store), (std::vector<std::string>{"f/2", "f/3"}));
}

TEST_P(StorageBrowseTest, RenamesOneExactKeyAndMakesMarkers) {
  auto store = connect("p");
  ASSERT_TRUE(store);
  // A local folder cannot hold "d" beside "d/inner"; the exact-key rule is the object stores'.
  const bool s3 = GetParam() == Back::S3rver;
  put(*store, s3 ? std::vector<std::string>{"d", "d/inner", "same"} : std::vector<std::string>{"d", "same"});
  // The outer slashes are dropped and the prefix "p" is not added, so exactly the key "d" moves to
  // "e"; "d/inner" must stay where it is.
  auto reply = client().post("/api/s3/rename", R"({"from":"/d/","to":"e"})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // After trimming, both names are "same". Renaming a key to itself must answer ok and keep the
  // object, which the final key list confirms.
  reply = client().post("/api/s3/rename", R"({"from":"same","to":"/same"})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  reply = client().post("/api/s3/rename", R"({"from":"missing","to":"m2"})");
  EXPECT_EQ(member_of(reply.body, "ok"), "false") << reply.body;
  // Only the presence of an error is checked here, not its wording.
  EXPECT_FALSE(member_of(reply.body, "error").empty());
  // Unlike rename, mkdir joins the prefix and collapses doubled slashes: "/x//y/" becomes the
  // marker "p/x/y/.keep".
  reply = client().post("/api/s3/mkdir", R"({"sub":"/x//y/","recursive":true})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  const std::vector<std::string> left = s3 ? std::vector<std::string>{"d/inner", "e", "p/x/y/.keep", "same"}
                                           : std::vector<std::string>{"e", "p/x/y/.keep", "same"};
  EXPECT_EQ(keys(*store), left);
}

// The generator puts the back end's name into the test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Backends, StorageBrowseTest, ::testing::Values(Back::S3rver, Back::Folder),
                         [](const auto& info) { return info.param == Back::S3rver ? "S3rver" : "Folder"; });

// Requests refused before the handler: the body reader first, then no connection.
using StorageBrowseRefusals = s3api_testing::StorageApiTest;

TEST_F(StorageBrowseRefusals, BrowseRoutesRefuseBadBodiesAndWorkNeedsAConnection) {
  auto without = client();
  // Without the token a valid request would be expected to get a 403. Any other refusal here shows
  // that the body is judged first.
  without.csrf.reset();
  // One body lacks "to", the other names "from" twice.
  for (const std::string body : {R"({"from":"a"})", R"({"from":"a","from":"b","to":"c"})"}) {
    const auto reply = without.post("/api/s3/rename", body);
    EXPECT_NE(reply.status, 200) << body;
    EXPECT_NE(reply.status, 403) << body;
  }
  // These bodies are well formed and the token is present, so the missing connection is the only
  // reason left to refuse; the whole reply is compared, "missing" included.
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/s3/list", "{}"}, {"/api/s3/rm", R"({"key":"k"})"}, {"/api/s3/rename", R"({"from":"a","to":"b"})"},
           {"/api/s3/mkdir", R"({"sub":"x"})"}}) {
    const auto reply = client().post(route, body);
    EXPECT_EQ(reply.body, R"({"error":"not connected","missing":false,"ok":false})") << route;
  }
}

}  // namespace
}  // namespace quarn::webd
