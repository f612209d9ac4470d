// Listing, deleting, copying, moving and portal changes: the requests byte for byte against the
// recording server, and the replies' records decoded from tables.

#include "cloud/files.hpp"

#include <gtest/gtest.h>

#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::cloud {
namespace {

using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Checks the client calls for cloud files and portals from both sides: the request each one sends
// and the records it makes of the reply. The fixture's server answers by target and records what
// arrived, so a test runs a call to its end and then inspects `last()`. Replies of unusual shape
// come from a second server inside one test. The `CloudRecords` tests skip HTTP and pass parsed
// JSON straight to the decoders, which lets a table cover many malformed shapes.
class CloudFilesTest : public test::CloudTest {
 protected:
  // The port is known once the server is up, so the client cannot be built earlier.
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    client_ = client_for(fmt::format("http://127.0.0.1:{}/storage", server_.port()));
  }

  // Needs at least one recorded request, because `back()` on an empty list is undefined. Returns a
  // copy, so the result stays valid when later requests are recorded.
  RecordedRequest last() const { return server_.requests().back(); }

  // Listings and copy or move get the smallest reply their decoder accepts with something to
  // check; the other calls get an empty object.
  RecordingServer server_{[](const RecordedRequest& r) {
    if (r.target.starts_with("/storage/list")) return RecordedReply{200, {}, R"({"entries":[]})"};
    if (r.target == "/storage/copy" || r.target == "/storage/move") return RecordedReply{200, {}, R"({"count":2,"bytes":9})"};
    return RecordedReply{200, {}, "{}"};
  }};
  CloudClient client_;
};

// A slash stays as it is in the query, a space becomes %20 and not a plus, and "&" and "=" are
// encoded so that they cannot start another parameter. Leading and trailing blanks belong to the
// name and are kept. Non-ASCII text is encoded byte by byte: the two bytes C3 BC give "%C3%BC".
TEST_F(CloudFilesTest, PathsGoIntoTheQueryEncoded) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "/storage/list?path="},
      {"a b/\xc3\xbc.txt", "/storage/list?path=a%20b/%C3%BC.txt"},
      {"x&y=1", "/storage/list?path=x%26y%3D1"},
      {" Photos/2024/ ", "/storage/list?path=%20Photos/2024/%20"},
  };
  for (auto [path, target] : rows) {
    auto r = run(cloud_list(client_, path));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().target, target);
  }
}

// For a plain file the parameter is absent altogether, not sent as `dir=0`.
TEST_F(CloudFilesTest, DeleteAddsDirOnlyForFolders) {
  ASSERT_TRUE(run(cloud_delete(client_, "a b", false)));
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_EQ(last().target, "/storage/file?path=a%20b");
  ASSERT_TRUE(run(cloud_delete(client_, "dir/x", true)));
  EXPECT_EQ(last().target, "/storage/file?path=dir/x&dir=1");
}

TEST_F(CloudFilesTest, CopyAndMoveBodies) {
  auto copied = run(cloud_copy_or_move(client_, "copy", "a/\xc3\xbc", "b \"q\"", false, true));
  ASSERT_TRUE(copied) << copied.error().display();
  // The reply's `count` 2 and `bytes` 9, in that order.
  EXPECT_EQ(*copied, (OpResult{2, 9}));
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(last().target, "/storage/copy");
  // The body is compared as text, so member order matters: dir, from, overwrite, to. Quotes are
  // escaped while UTF-8 bytes pass through unchanged, unlike in the query. Both flags are written
  // even when false.
  EXPECT_EQ(last().body, "{\"dir\":false,\"from\":\"a/\xc3\xbc\",\"overwrite\":true,\"to\":\"b \\\"q\\\"\"}");
  ASSERT_TRUE(run(cloud_copy_or_move(client_, "move", "d", "e", true, false)));
  EXPECT_EQ(last().target, "/storage/move");
  EXPECT_EQ(last().body, R"({"dir":true,"from":"d","overwrite":false,"to":"e"})");
}

// A patch sends just the fields that were set, so an untouched field is left out of the body
// instead of being sent as a default.
TEST_F(CloudFilesTest, PortalPatches) {
  PortalPatch full;
  full.name = "Inbox";
  full.dest_path = "in/box";
  full.message = "hi";
  full.require_email = true;
  full.password = "pw";
  full.max_package_bytes = 10;
  full.max_daily_bytes = 20;
  full.notify_emails = "a@b";
  full.expires_secs = 30;
  // Set to false on purpose: what counts is whether a field has a value, so a false must still be
  // sent.
  full.enabled = false;
  PortalPatch only_enabled;
  only_enabled.enabled = true;
  const std::pair<PortalPatch, const char*> rows[] = {
      {PortalPatch{}, "{}"},
      {only_enabled, R"({"enabled":true})"},
      {full, R"({"name":"Inbox","destPath":"in/box","message":"hi","requireEmail":true,"password":"pw",)"
             R"("maxPackageBytes":10,"maxDailyBytes":20,"notifyEmails":"a@b","expiresSecs":30,"enabled":false})"},
  };
  for (const auto& [patch, body] : rows) {
    ASSERT_TRUE(run(update_portal(client_, "tok en/1", patch)));
    EXPECT_EQ(last().method, "PATCH");
    // The token is a single path segment, so its slash is encoded as %2F, whereas the query of a
    // listing keeps slashes.
    EXPECT_EQ(last().target, "/storage/portals/tok%20en%2F1");
    EXPECT_EQ(last().body, body);
  }
  // Remembered so that the check after the loop can show that a refused token caused no request at
  // all. As path segments, "." and ".." would be resolved away and the request would address
  // another resource.
  const auto sent = server_.requests().size();
  for (const char* token : {"", ".", ".."}) {
    auto r = run(update_portal(client_, token, only_enabled));
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  }
  EXPECT_EQ(server_.requests().size(), sent);
}

TEST_F(CloudFilesTest, ListingRepliesThatAreNotListingsFail) {
  // Matches on the end of the target: "=none" gives an object without `entries`, "=noname" an
  // entry without its name, and any other path a proper listing.
  RecordingServer odd([](const RecordedRequest& r) {
    if (r.target.ends_with("=none")) return RecordedReply{200, {}, R"({"items":[]})"};
    if (r.target.ends_with("=noname")) return RecordedReply{200, {}, R"({"entries":[{"isDir":false}]})"};
    return RecordedReply{200, {}, R"({"entries":[{"name":"a","isDir":true,"modified":null},{"name":"b","isDir":false,"size":3,"modified":-7,"x":1}]})"};
  });
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", odd.port()));
  auto listed = run(cloud_list(c, "ok"));
  ASSERT_TRUE(listed) << listed.error().display();
  // A missing size becomes 0, a null time becomes no value, a negative time is kept, and the
  // unknown member `x` is ignored.
  EXPECT_EQ(*listed, (std::vector<Entry>{{"a", 0, true, std::nullopt}, {"b", 3, false, -7}}));
  for (const char* path : {"none", "noname"}) {
    auto r = run(cloud_list(c, path));
    ASSERT_FALSE(r) << path;
    // A reply with status 200 that does not decode is reported as a bad response, not as an empty
    // listing.
    EXPECT_TRUE(r.error().display().starts_with("bad response: ")) << r.error().display();
  }
}

struct DecodeCase {
  const char* json;
  bool ok;
  const char* names;  // a text the error names, when it fails
};

// The text must be valid JSON, because the result is unwrapped without a branch for failure. Text
// that should not parse goes to `json::parse` directly.
json::Value parsed(const char* text) { return json::parse(text).value(); }

// `name` and `isDir` are required, while `size` and `modified` may be missing. A negative size and
// a fractional time are refused rather than rounded or clamped.
TEST(CloudRecords, Entry) {
  const DecodeCase rows[] = {
      {R"({"name":"a","isDir":false})", true, ""},
      {R"({"name":"a","isDir":false,"modified":null,"size":0})", true, ""},
      {R"({"isDir":false})", false, "name"},
      {R"({"name":"a"})", false, "isDir"},
      {R"({"name":"a","isDir":false,"size":-1})", false, ""},
      {R"({"name":"a","isDir":false,"modified":1.5})", false, ""},
      {R"("a")", false, ""},
  };
  for (const auto& row : rows) {
    auto e = decode_entry(parsed(row.json));
    // Expects instead of asserting, so one wrong row does not hide the rows after it.
    EXPECT_EQ(e.has_value(), row.ok) << row.json;
    if (!e) {
      EXPECT_NE(e.error().text().find(row.names), std::string::npos) << e.error().text();
    }
  }
  EXPECT_EQ(decode_entry(parsed(R"({"name":"n","isDir":true,"size":5,"modified":9})")).value(), (Entry{"n", 5, true, 9}));
}

TEST(CloudRecords, ListingAndOpResult) {
  EXPECT_TRUE(decode_listing(parsed(R"({"entries":[]})")).value().empty());
  // A listing must have `entries`, and it must be an array; an object in its place is refused too.
  EXPECT_FALSE(decode_listing(parsed(R"({})")));
  EXPECT_FALSE(decode_listing(parsed(R"({"entries":{}})")));
  // Both counters default to 0 when missing, yet the value itself must be an object: null and an
  // array fail instead of yielding two zeros.
  const std::pair<const char*, std::optional<OpResult>> ops[] = {
      {R"({})", OpResult{0, 0}},
      {R"({"count":3,"bytes":12,"extra":"x"})", OpResult{3, 12}},
      {R"({"count":-1})", std::nullopt},
      {R"({"bytes":1.5})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [text, want] : ops) {
    auto r = decode_op_result(parsed(text));
    // Turning a failure into an empty optional lets one comparison cover both a wrong value and a
    // wrong outcome.
    EXPECT_EQ(r ? std::optional<OpResult>(*r) : std::nullopt, want) << text;
  }
}

// Both members are required and must be strings, since a number as token is refused. Members the
// record does not know are ignored.
TEST(CloudRecords, PortalCreated) {
  auto ok = decode_portal_created(parsed(R"({"token":"t1","url":"https://x/p/t1","other":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "t1");
  EXPECT_EQ(ok->url, "https://x/p/t1");
  const DecodeCase rows[] = {
      {R"({"token":"t1"})", false, "url"},
      {R"({"url":"u"})", false, "token"},
      {R"({"token":1,"url":"u"})", false, ""},
  };
  for (const auto& row : rows) {
    auto r = decode_portal_created(parsed(row.json));
    ASSERT_FALSE(r) << row.json;
    EXPECT_NE(r.error().text().find(row.names), std::string::npos) << r.error().text();
  }
  // A repeated member is refused by the reader before the record sees it.
  EXPECT_FALSE(json::parse(R"({"token":"a","token":"b","url":"u"})"));
}

}  // namespace
}  // namespace quarn::cloud
