// Sends on the hub in-process, against PostgreSQL, tokens of the key-set server and the folder store
// (behind a FaultyObjectStore where a test makes it fail): opening with the plan's lifetimes and the
// active limit, the listing, completion into one link, deletion, and the purge the sweep shares.
#include "signal-server/share/cloud_send.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;
using Op = quarn::testing::FaultyObjectStore::Op;

// Drives the send routes over HTTP on a running hub, then looks behind each answer at the database
// rows, the stored objects and the number of store calls. Every test begins with start(), which
// also makes the tables that sql() and insert_send() write to. The usual path is opened() for an
// id, put() for files placed straight in the store, complete() for the link and remove() for the
// purge. With faulty_store set, faults makes chosen store calls fail and counts them, which shows
// how far a purge came and which of two callers did the work.
constexpr const char* BASE = "https://links.example/storage";
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

std::string error_body(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

std::int64_t now_i64() { return static_cast<std::int64_t>(unix_now()); }

// Gives null when v is no object or lacks the key. The pointer leads into v, so the parsed value
// must outlive its use.
const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.as_object();
  return o ? o->find(key) : nullptr;
}

// Both parameters are taken by value because the coroutine keeps them in its frame across each
// co_await, where a reference to a temporary would dangle.
boost::asio::awaitable<std::size_t> objects_under(std::shared_ptr<s3::ObjectStore> store, std::string prefix) {
  auto pages = store->list_all(std::move(prefix));
  std::size_t count = 0;
  while (true) {
    auto page = co_await pages->next();
    if (!page || !*page) break;
    count += (*page)->size();
  }
  co_return count;
}

class CloudSends : public CloudHubFixture {
 protected:
  void start(CloudHubOptions options = {}) {
    // The share routes are served as well because the listing test revokes a link through them.
    options.routes = ServedRows{cloud_send_routes(), cloud_share_routes()};
    // try_emplace keeps a public URL that a test has put into its options already.
    options.env.try_emplace("QUARN_CLOUD_PUBLIC_URL", BASE);
    start_hub(std::move(options));
    // The first request creates the tables that the tests fill directly.
    if (state && state->cloud_store && state->cloud_store->db) {
      // Asked as a user for whom no test creates anything. A hub started without a database has no
      // tables to make, so the condition above skips the request there.
      ASSERT_EQ(list("nobody").status, 200);
    }
  }
  // Goes around the upload route, so nothing is added to cloud_usage; tests that care about usage
  // insert that row themselves.
  void put(const std::string& sub, const std::string& path, const std::string& bytes = "bytes") {
    ASSERT_TRUE(on_hub(cloud().object_store->put(cloud_object_key(sub, path), bytes)));
  }
  bool stored(const std::string& sub, const std::string& path) {
    return on_hub(cloud().object_store->head(cloud_object_key(sub, path))).has_value();
  }
  // Enters an upload in the hub's memory without storing a byte, which is how a test makes a
  // folder look busy. The hub's own threads use the same map, hence the lock.
  std::string uploading(const std::string& sub, const std::string& path) {
    PendingUpload upload;
    upload.owner = sub;
    upload.path = path;
    upload.size = 10;
    const std::string id = random_hex_id();
    std::lock_guard lock(cloud().uploads->mutex);
    cloud().uploads->uploads.emplace(id, std::move(upload));
    return id;
  }
  Answer create(const std::string& body, const std::string& sub = "alice", const std::string& plan = "premium") {
    return send("POST", "/storage/send", bearer(sub, plan), body);
  }
  // The id of a new send.
  std::string opened(const std::string& body = "{}", const std::string& sub = "alice",
                     const std::string& plan = "premium") {
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string. A failed creation therefore yields an empty id.
    const auto a = create(body, sub, plan);
    EXPECT_EQ(a.status, 200) << body << ": " << a.body;
    auto v = json::parse(a.body);
    const json::Value* id = v ? member(*v, "id") : nullptr;
    return id && id->as_string() ? *id->as_string() : "";
  }
  // Completion and deletion are asked with a free-plan token even for sends opened on premium, so
  // neither may depend on the plan. A body of nullopt is a different request from "{}": it has no
  // Content-Type either.
  Answer complete(const std::string& id, const std::optional<std::string>& body = std::nullopt,
                  const std::string& sub = "alice") {
    const std::string target = "/storage/send/" + id + "/complete";
    if (body) return send("POST", target, bearer(sub, "free"), *body);
    // No Content-Type and no body at all.
    const std::string raw = "POST " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nAuthorization: " +
                            bearer(sub, "free") + "\r\nContent-Length: 0\r\n\r\n";
    return parse_answer(http_request(port, raw));
  }
  Answer remove(const std::string& id, const std::string& sub = "alice") {
    return send("DELETE", "/storage/send/" + id, bearer(sub, "free"));
  }
  Answer list(const std::string& sub = "alice", const std::string& plan = "free") {
    return send("GET", "/storage/send", bearer(sub, plan));
  }
  std::string token_of(const Answer& a) {
    auto v = json::parse(a.body);
    const json::Value* t = v ? member(*v, "token") : nullptr;
    return t && t->as_string() ? *t->as_string() : "";
  }
  // One value of a query, "-" for NULL and "<none>" without a row.
  std::string value(const std::string& query) {
    const auto r = sql(query);
    if (r.empty()) return "<none>";
    return r[0][0].is_null() ? "-" : r[0][0].as<std::string>();
  }
  // The cast to text lets one helper read numbers and strings alike, with "-" standing for NULL.
  std::string send_column(const std::string& id, const std::string& column) {
    return value("SELECT " + column + "::text FROM cloud_sends WHERE id = '" + id + "'");
  }
  // Every column of the send's share rows but the token, one line per row; salts and hashes as their
  // lengths in bytes.
  std::vector<std::string> share_rows(const std::string& id) {
    std::vector<std::string> out;
    // concat_ws skips NULL arguments altogether, so each column that may be NULL is given "-"
    // first; otherwise the later fields would move to the left. The path alone selects the rows,
    // which also finds links under a wrong owner.
    for (const auto& r : sql("SELECT concat_ws('|', owner_sub, path, is_dir::text, coalesce(length(pass_salt)::text, "
                             "'-'), coalesce(length(pass_hash)::text, '-'), coalesce(expires_at::text, '-'), "
                             "coalesce(max_downloads::text, '-'), downloads, revoked::text, coalesce(name, '-'), "
                             "coalesce(message, '-')) FROM cloud_shares WHERE path = '.send/" +
                             id + "' ORDER BY token"))
      out.push_back(r[0].as<std::string>());
    return out;
  }
  // Hashes the given password with the stored salt and compares in hex. A link without a password
  // has NULL in both columns and gives false.
  bool password_is(const std::string& token, const std::string& password) {
    const auto r = sql("SELECT pass_salt, encode(pass_hash, 'hex') FROM cloud_shares WHERE token = '" + token + "'");
    if (r.empty() || r[0][0].is_null() || r[0][1].is_null()) return false;
    const pqxx::binarystring salt(r[0][0]);
    const auto hash = share_password_hash(std::span(salt.data(), salt.size()), password);
    return hash && hex_encode(*hash) == r[0][1].as<std::string>();
  }
  // Sets the times directly, since the route can't make a send that has already ended. The columns
  // not named here stay NULL, so the send is neither completed nor purged.
  void insert_send(const std::string& id, const std::string& sub, std::int64_t created_at, std::int64_t expires_at) {
    sql(fmt::format("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) VALUES ('{}', '{}', {}, {})", id,
                    sub, created_at, expires_at));
  }
  // Reads as bytes/objects/updated_at. The last part is a clock time, so tests compare only the
  // beginning.
  std::string usage(const std::string& sub) {
    return value("SELECT bytes || '/' || objects || '/' || updated_at FROM cloud_usage WHERE user_sub = '" + sub + "'");
  }
};

TEST_F(CloudSends, CreationTakesThePlansLifetimesAndTheTextsAndWritesNoObject) {
  start();
  struct Case {
    const char* what;
    std::string plan;
    std::string body;
    std::int64_t lifetime;
  };
  // Zero, negative and null lifetimes mean the plan's default: 86400 on Free, 604800 on a paid
  // plan. Other values are brought into the range from 3600 to the plan's maximum, so 1 becomes
  // 3600, and 100000000 becomes 86400 on Free but 2592000 on premium. The largest 64-bit value
  // must be cut before it is added to the creation time, or the sum would overflow. 7200 lies
  // within the bounds and stays; the unknown key beside it is ignored.
  const std::vector<Case> cases = {
      {"nothing on Free", "free", "{}", 86400},
      {"nothing on a paid plan", "basic", "{}", 604800},
      {"zero", "max", R"({"expiresSecs":0})", 604800},
      {"below zero", "free", R"({"expiresSecs":-5})", 86400},
      {"null", "premium", R"({"expiresSecs":null})", 604800},
      {"a second", "premium", R"({"expiresSecs":1})", 3600},
      {"too long on Free", "free", R"({"expiresSecs":100000000})", 86400},
      {"too long on a paid plan", "premium", R"({"expiresSecs":100000000})", 2592000},
      {"the largest", "premium", R"({"expiresSecs":9223372036854775807})", 2592000},
      {"within the bounds", "free", R"({"expiresSecs":7200,"other":[1]})", 7200},
  };
  for (const auto& c : cases) {
    const auto a = create(c.body, "alice", c.plan);
    ASSERT_EQ(a.status, 200) << c.what << ": " << a.body;
    auto v = json::parse(a.body);
    ASSERT_TRUE(v) << c.what;
    const std::string id = *member(*v, "id")->as_string();
    EXPECT_TRUE(is_hex_id32(id)) << c.what;
    EXPECT_EQ(*member(*v, "path"), json::Value(".send/" + id)) << c.what;
    // The end is measured from the stored creation time and not from the test's clock, so a slow
    // request can't shift the result.
    const std::int64_t created_at = std::stoll(send_column(id, "created_at"));
    EXPECT_EQ(std::stoll(send_column(id, "expires_at")), created_at + c.lifetime) << c.what;
    EXPECT_EQ(*member(*v, "expiresAt"), json::Value(created_at + c.lifetime)) << c.what;
    // The limits entries sit beside the send's own keys.
    json::Object expected = *send_limits_json(cloud(), auth::parse_plan(c.plan)).as_object();
    expected.set("id", id);
    expected.set("path", ".send/" + id);
    expected.set("expiresAt", created_at + c.lifetime);
    EXPECT_EQ(a.body, json::to_string(expected)) << c.what;
    // The four columns in a row: the owner "alice", then one dash each for completed_at,
    // share_token and purged_at, which must all be NULL in a new send.
    EXPECT_EQ(send_column(id, "owner_sub") + send_column(id, "completed_at") + send_column(id, "share_token") +
                  send_column(id, "purged_at"),
              "alice---")
        << c.what;
  }
  EXPECT_TRUE(log.has("cloud_send_open"));
  // The event carries a short hash of the owner.
  EXPECT_TRUE(log.has(short_hash_hex(std::string_view("alice"))));
  EXPECT_TRUE(log.has("\"plan\":\"max\""));
  // The folder appears with its first upload, not before.
  EXPECT_EQ(on_hub(objects_under(cloud().object_store, storage_root("alice") + "/")), 0u);

  // 149 letters and one two-byte é make 150 characters.
  const std::string name150 = std::string(149, 'n') + "\xc3\xa9";
  struct Text {
    const char* what;
    std::string body;
    std::string name;  // "-" for NULL
    std::string message;
  };
  // A long name is shortened while a long message is refused, so 255 characters is the longest
  // message that appears here. Trimming comes before the cut: the two leading spaces of the long
  // name don't use up any of its 100 characters.
  const std::vector<Text> texts = {
      {"none", "{}", "-", "-"},
      {"a long name is cut", R"({"name":"  )" + name150 + R"("})", std::string(100, 'n'), "-"},
      {"a name of spaces", R"({"name":"    ","message":null})", "-", "-"},
      {"trimmed", R"({"name":" N ","message":"  hi  "})", "N", "hi"},
      {"a message of 255 characters", R"({"message":")" + std::string(255, 'm') + R"("})", "-", std::string(255, 'm')},
  };
  for (const auto& t : texts) {
    const std::string id = opened(t.body);
    EXPECT_EQ(send_column(id, "name"), t.name) << t.what;
    EXPECT_EQ(send_column(id, "message"), t.message) << t.what;
  }

  struct Refusal {
    const char* what;
    std::string body;
    int status;
    std::string reply;  // empty: the framework's refusal
  };
  // Only the message limit is answered by the send code with a text of its own. The other rows
  // fail while the body is read into its record and give 422, among them 9223372036854775808, one
  // more than a signed 64-bit number holds.
  const std::vector<Refusal> refusals = {
      {"a message of 256 characters", R"({"message":")" + std::string(256, 'm') + R"("})", 400,
       error_body("message too long (max 255 characters)")},
      {"a fraction", R"({"expiresSecs":1.5})", 422, ""},
      {"beyond 64 bits", R"({"expiresSecs":9223372036854775808})", 422, ""},
      {"a key twice", R"({"name":"a","name":"b"})", 422, ""},
      {"a number as name", R"({"name":5})", 422, ""},
      {"a text for a record", R"("name")", 422, ""},
  };
  // Taken before the refusals and compared after them, to show that no refused request left a row
  // behind.
  const std::string count = value("SELECT COUNT(*) FROM cloud_sends");
  for (const auto& r : refusals) {
    const auto a = create(r.body);
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.body;
    if (!r.reply.empty()) {
      EXPECT_EQ(a.body, r.reply) << r.what;
    }
  }
  EXPECT_EQ(send("POST", "/storage/send", bearer("alice"), "{}", "text/plain").status, 415);
  // This request has no token at all and is told so.
  EXPECT_EQ(send("POST", "/storage/send", "", "{}").body, error_body("missing bearer token"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_sends"), count);
}

TEST_F(CloudSends, OnlyUnexpiredSendsCountAgainstTheActiveLimit) {
  start();
  const std::int64_t now = now_i64();
  // The limit is 50 active sends. 49 are put in place, so the next creation is the last one
  // allowed.
  for (int i = 0; i < 49; ++i) insert_send(random_hex_id(), "alice", now, now + 3600);
  // Expiring this second, long gone, and another owner's: none of them counts.
  insert_send(random_hex_id(), "alice", now, now);
  insert_send(random_hex_id(), "alice", 1, 2);
  for (int i = 0; i < 60; ++i) insert_send(random_hex_id(), "bob", now, now + 3600);

  const std::string fiftieth = opened("{}", "alice", "free");
  const auto refused = create("{}", "alice", "free");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, error_body("too many active sends \u2014 delete some before starting another"));
  // 49 inserted, 2 expired and the fiftieth make 52; the refused request added none.
  EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_sends WHERE owner_sub = 'alice'"), "52");

  // A deleted send makes room.
  EXPECT_EQ(remove(fiftieth).body, R"({"ok":true})");
  // The deletion took the active count from 50 back to 49, so one more fits.
  EXPECT_FALSE(opened("{}", "alice", "free").empty());
}

TEST_F(CloudSends, TheListingShowsActiveSendsNewestFirstWithTheirLinksAndFolders) {
  start();
  const std::int64_t now = now_i64();
  const std::string open = opened(R"({"name":"Open","message":"M"})");
  const std::string done = opened();
  const std::string revoked = opened();
  // The three sends were opened within moments of each other and could share a creation second.
  // The fixed times 30, 20 and 10 settle their order in the listing without touching their ends.
  sql("UPDATE cloud_sends SET created_at = 30 WHERE id = '" + open + "'");
  sql("UPDATE cloud_sends SET created_at = 20 WHERE id = '" + done + "'");
  sql("UPDATE cloud_sends SET created_at = 10 WHERE id = '" + revoked + "'");
  // With a creation time of 40 this send would come first, so its absence shows that expired sends
  // are left out.
  insert_send(random_hex_id(), "alice", 40, now);  // expires this second
  // 5 and 3 bytes in two files, one of them in a subfolder: the entry must show 8 bytes and 2
  // files.
  put("alice", ".send/" + open + "/a.bin", "12345");
  put("alice", ".send/" + open + "/deep/b.bin", "678");
  put("alice", ".send/" + done + "/c.bin", "x");
  put("alice", ".send/" + revoked + "/d.bin", "y");
  // Completion writes the share rows, so it has to come before the download counts are set on
  // them.
  const std::string done_token = token_of(complete(done, R"({"password":"pw","maxDownloads":4})"));
  const std::string revoked_token = token_of(complete(revoked, R"({"password":"pw","maxDownloads":4})"));
  sql("UPDATE cloud_shares SET downloads = 2 WHERE token = '" + done_token + "'");
  sql("UPDATE cloud_shares SET downloads = 3 WHERE token = '" + revoked_token + "'");
  // Revoking the link leaves the send in the listing as completed, but nothing of the link shows
  // any more: no token, no password mark, no limit, and 0 downloads although the row says 3.
  ASSERT_EQ(send("DELETE", "/storage/share/" + revoked_token, bearer("alice")).status, 200);
  // 77 differs on purpose from the 8 + 1 + 1 = 10 bytes in the folders, so the usage figure must
  // come from this table and not from a sum over the sends.
  sql("INSERT INTO cloud_usage (user_sub, bytes, objects) VALUES ('alice', 77, 4)");

  // These three keys are neighbours in the alphabetical order of an entry, so they can be written
  // as one piece.
  auto times = [&](const std::string& id, int downloads) {
    return fmt::format(R"("createdAt":{},"downloads":{},"expiresAt":{})", send_column(id, "created_at"), downloads,
                       send_column(id, "expires_at"));
  };
  const std::string done_at = send_column(done, "completed_at");
  const std::string expected =
      R"({"defaultTtlSecs":86400,"limits":)" +
      json::to_string(cloud_limits_json(free_send_limits(cloud().limits_override))) +
      R"(,"maxFileBytes":524288000,"maxTtlSecs":86400,"plan":"free","sends":[)" +
      R"({"bytes":8,"completedAt":null,)" + times(open, 0) +
      R"(,"files":2,"hasPassword":false,"id":")" + open +
      R"(","maxDownloads":null,"message":"M","name":"Open","token":null,"url":null},)" +
      R"({"bytes":1,"completedAt":)" + done_at + "," + times(done, 2) +
      R"(,"files":1,"hasPassword":true,"id":")" + done +
      R"(","maxDownloads":4,"message":null,"name":null,"token":")" + done_token + R"(","url":")" + BASE + "/s/" +
      done_token + R"("},)" +
      R"({"bytes":1,"completedAt":)" + send_column(revoked, "completed_at") + "," + times(revoked, 0) +
      R"(,"files":1,"hasPassword":false,"id":")" + revoked +
      R"(","maxDownloads":null,"message":null,"name":null,"token":null,"url":null}],"usage":{"bytes":77}})";
  const auto listed = list();
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.json());
  EXPECT_EQ(listed.body, expected);

  // The usage figure: none, or one that cannot be right, shows as 0.
  EXPECT_THAT(list("bob", "max").body, HasSubstr(R"("plan":"max","sends":[],"usage":{"bytes":0})"));
  // The table refuses negative bytes by itself; the constraint has to go before the -9 can be
  // stored.
  sql("ALTER TABLE cloud_usage DROP CONSTRAINT cloud_usage_bytes_check");
  sql("UPDATE cloud_usage SET bytes = -9 WHERE user_sub = 'alice'");
  EXPECT_THAT(list().body, HasSubstr(R"("usage":{"bytes":0})"));

  // At most the newest 100.
  for (int i = 1; i <= 101; ++i) insert_send(random_hex_id(), "carol", i, now + 3600);
  const auto many = json::parse(list("carol").body);
  ASSERT_TRUE(many);
  // A reference into many, which therefore has to stay alive until the checks below are done.
  const auto& sends = *member(*many, "sends")->as_array();
  ASSERT_EQ(sends.size(), 100u);
  // Creation times run from 1 to 101. The newest 100 are 101 down to 2, and the one from 1 drops
  // out.
  EXPECT_EQ(*member(sends.front(), "createdAt"), json::Value(101));
  EXPECT_EQ(*member(sends.back(), "createdAt"), json::Value(2));

  // Makes the query fail, which must answer 500 and not an empty list. It stands last because no
  // send route can work in this test afterwards.
  sql("ALTER TABLE cloud_sends RENAME TO cloud_sends_gone");
  const auto failed = list();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("storage backend error"));
}

TEST_F(CloudSends, CompletionMakesOneLinkOfTheFolderAndRepeatsIt) {
  start();
  struct Case {
    const char* what;
    std::optional<std::string> body;  // none: no Content-Type and no body
    std::string password;             // "" for none
    std::string limit;                // "-" for none
  };
  // A limit of 0, null and the empty password all mean none. 18446744073709551615 is accepted but
  // stored as the largest signed 64-bit value. The password " pw " keeps its spaces, unlike a name
  // or message, which are trimmed.
  const std::vector<Case> cases = {
      {"no body", std::nullopt, "", "-"},
      {"zero and the empty password", R"({"maxDownloads":0,"password":""})", "", "-"},
      {"nulls and other keys", R"({"maxDownloads":null,"password":null,"x":1})", "", "-"},
      {"the largest limit", R"({"maxDownloads":18446744073709551615})", "", std::to_string(I64_MAX)},
      {"a password and a limit", R"({"maxDownloads":3,"password":" pw "})", " pw ", "3"},
  };
  for (const auto& c : cases) {
    const std::string id = opened(R"({"name":"Holiday","message":"for you"})");
    put("alice", ".send/" + id + "/photo.jpg");
    const auto a = complete(id, c.body);
    ASSERT_EQ(a.status, 200) << c.what << ": " << a.body;
    const std::string token = token_of(a);
    EXPECT_TRUE(is_hex_id32(token)) << c.what;
    // The link ends when the send does, so the answer, the share row and the send row must carry
    // the same time.
    const std::string expires = send_column(id, "expires_at");
    EXPECT_EQ(a.body, R"({"expiresAt":)" + expires + R"(,"token":")" + token + R"(","url":")" + BASE + "/s/" +
                          token + R"("})")
        << c.what;
    // The lengths of a 16-byte salt and a 32-byte hash.
    const std::string secret = c.password.empty() ? "-|-" : "16|32";
    // The whole row at once: the folder as path, no downloads yet, not revoked, and the name and
    // message taken over from the send. Comparing with a vector of one also shows that there is
    // just one link.
    EXPECT_EQ(share_rows(id), std::vector<std::string>{"alice|.send/" + id + "|true|" + secret + "|" + expires + "|" +
                                                       c.limit + "|0|false|Holiday|for you"})
        << c.what;
    EXPECT_EQ(send_column(id, "share_token"), token) << c.what;
    // The link's creation and the send's completion must carry the same second.
    EXPECT_EQ(value("SELECT created_at::text FROM cloud_shares WHERE token = '" + token + "'"),
              send_column(id, "completed_at"))
        << c.what;
    if (!c.password.empty()) {
      EXPECT_TRUE(password_is(token, c.password)) << c.what;
    }
  }
  EXPECT_TRUE(log.has("\"files\":1"));

  // Again: the same link, whatever the second request asks for, and no second event.
  const std::string id = opened();
  put("alice", ".send/" + id + "/a.txt");
  put("alice", ".send/" + id + "/b/c.txt");
  const auto first = complete(id);
  // Copied before the second request. If the log still equals it afterwards, the repeat logged
  // nothing.
  const std::string events = log.text();
  const auto again = complete(id, R"({"password":"new","maxDownloads":1})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(share_rows(id).size(), 1u);
  // Salt and hash are still missing, so the password of the second request was not applied to the
  // existing link.
  EXPECT_THAT(share_rows(id)[0], HasSubstr("|true|-|-|"));
  EXPECT_THAT(events, HasSubstr("\"files\":2"));
  EXPECT_EQ(log.text(), events);
}

TEST_F(CloudSends, CompletionRefusesWhatCannotBecomeALink) {
  start({.faulty_store = true});
  const std::int64_t now = now_i64();
  const std::string filled = opened();
  put("alice", ".send/" + filled + "/a.txt");
  const std::string expiring = random_hex_id();
  // Its end is the second in which the test began, so it has expired by the time it is asked for.
  insert_send(expiring, "alice", now - 10, now);
  put("alice", ".send/" + expiring + "/a.txt");
  const std::string past = opened();
  put("alice", ".send/" + past + "/a.txt");
  // Completed while still valid; the end is moved back afterwards. Repeating the request must then
  // give 410 and not the old link.
  ASSERT_EQ(complete(past).status, 200);
  sql("UPDATE cloud_sends SET expires_at = " + std::to_string(now - 1) + " WHERE id = '" + past + "'");
  const std::string busy = opened();
  // With a stored file in the folder, the running upload below is the one thing that can stop this
  // completion.
  put("alice", ".send/" + busy + "/done.txt");
  uploading("alice", ".send/" + busy + "/more/part.bin");
  const std::string empty = opened();
  uploading("alice", ".send/" + empty + "x/elsewhere.bin");  // a sibling's name, not this folder
  const std::string broken = opened();
  put("alice", ".send/" + broken + "/a.txt");

  struct Case {
    const char* what;
    std::string id;
    std::string sub;
    std::optional<std::string> body;
    int status;
    std::string reply;  // empty: the framework's refusal
  };
  // Ids are matched in lower case only, so the same digits in capitals are unknown.
  std::string upper = filled;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A malformed id, a stranger's send and an unknown id all give the same 404. The rows with a bad
  // body use the filled send, which would otherwise become a link, so their 422 is due to the body
  // alone. The empty send has an upload running in a folder whose name merely starts with its id;
  // it must answer 400, and a bare prefix match without the slash would give 409.
  const std::vector<Case> cases = {
      {"an upper-case id", upper, "alice", std::nullopt, 404, error_body("no such send")},
      {"a short id", "abc", "alice", std::nullopt, 404, error_body("no such send")},
      {"another owner's send", filled, "bob", std::nullopt, 404, error_body("no such send")},
      {"an unknown id", random_hex_id(), "alice", std::nullopt, 404, error_body("no such send")},
      {"expiring this second", expiring, "alice", std::nullopt, 410, error_body("this send has expired")},
      {"completed and past its end", past, "alice", std::nullopt, 410, error_body("this send has expired")},
      {"an upload still running", busy, "alice", std::nullopt, 409,
       error_body("files are still uploading \u2014 finish them before creating the link")},
      {"nothing stored", empty, "alice", std::nullopt, 400, error_body("add at least one file first")},
      {"a negative limit", filled, "alice", R"({"maxDownloads":-1})", 422, ""},
      {"a limit of 5.0", filled, "alice", R"({"maxDownloads":5.0})", 422, ""},
      {"a number as password", filled, "alice", R"({"password":5})", 422, ""},
      {"a key twice", filled, "alice", R"({"password":"a","password":"b"})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto a = complete(c.id, c.body, c.sub);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(a.body, c.reply) << c.what;
    }
  }
  EXPECT_EQ(send("POST", "/storage/send/" + filled + "/complete", bearer("alice"), "{}", "text/plain").status, 415);
  // After all these refusals the filled send must still be open, without a link.
  EXPECT_EQ(send_column(filled, "share_token"), "-");
  EXPECT_EQ(send_column(busy, "share_token"), "-");

  // A store that cannot list is a server error, not an empty send.
  faults->fail_key(send_folder_prefix("alice", broken));
  // This send holds a file, so neither "add at least one file first" nor a link would be a true
  // answer when the listing fails.
  const auto failed = complete(broken);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("storage backend error"));
  // The step and the cause go to the log only; the client read the general text.
  EXPECT_TRUE(log.has("list: injected fault"));
  EXPECT_EQ(send_column(broken, "share_token"), "-");
}

TEST_F(CloudSends, CompletionsAtOnceAllAnswerWithTheOneLink) {
  start();
  for (int round = 0; round < 3; ++round) {
    const std::string id = opened();
    put("alice", ".send/" + id + "/a.txt");
    // Sized before the threads start, because each one writes into its own element and a growing
    // vector would move them.
    std::vector<Answer> answers(4);
    std::vector<std::thread> callers;
    // answer is itself a reference to an element, so capturing it by reference stays valid after
    // the loop step ends.
    for (auto& answer : answers) callers.emplace_back([&, this] { answer = complete(id, R"({"password":"pw"})"); });
    for (auto& t : callers) t.join();
    const std::string token = send_column(id, "share_token");
    for (const auto& a : answers) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(token_of(a), token);
    }
    // A caller that lost the race must not leave a link of its own on the folder; the count goes
    // by path and would find it.
    EXPECT_EQ(share_rows(id).size(), 1u);
    EXPECT_EQ(value("SELECT COUNT(*) FROM cloud_shares WHERE token = '" + token + "'"), "1");
  }
}

TEST_F(CloudSends, DeletionRemovesTheFilesTheirUsageAndTheLinksOnce) {
  start({.faulty_store = true});
  const std::string id = opened();
  put("alice", ".send/" + id + "/a.bin", "1234");
  put("alice", ".send/" + id + "/deep/b.bin", "567890");
  put("alice", "keep/c.bin", "kept");
  ASSERT_EQ(complete(id).status, 200);
  // Kept to compare with later, since the deletion removes the share rows but leaves the token in
  // the send's row.
  const std::string token = send_column(id, "share_token");
  // A second link on the folder, as an older hub could leave one, goes with it.
  sql("INSERT INTO cloud_shares (token, owner_sub, path, is_dir, created_at) VALUES ('other', 'alice', '.send/" + id +
      "', TRUE, 1)");
  // Less than the folder holds: the totals stop at 0.
  sql("INSERT INTO cloud_usage (user_sub, bytes, objects) VALUES ('alice', 7, 1), ('bob', 50, 2)");

  // Forms no send has are answered without the database (here unusable) or the store.
  const std::size_t lists = faults->calls(Op::ListAll);
  sql("ALTER TABLE cloud_sends RENAME TO cloud_sends_away");
  // Too short, not hex, and 33 digits long. With the table renamed any query would fail, so an ok
  // here means the form was checked first.
  for (const std::string& other : {std::string("abc"), std::string(32, 'G'), id + "0"}) {
    EXPECT_EQ(remove(other).body, R"({"ok":true})") << other;
  }
  // A well-formed id does reach the database and fails there, which proves that the renaming works
  // as the trap it is meant to be.
  EXPECT_EQ(remove(id).status, 500);
  sql("ALTER TABLE cloud_sends_away RENAME TO cloud_sends");
  EXPECT_EQ(faults->calls(Op::ListAll), lists);
  // Another owner's send: nothing changes.
  EXPECT_EQ(remove(id, "bob").body, R"({"ok":true})");
  EXPECT_TRUE(stored("alice", ".send/" + id + "/a.bin"));
  EXPECT_EQ(send_column(id, "purged_at"), "-");
  EXPECT_EQ(share_rows(id).size(), 2u);

  const std::int64_t before = now_i64();
  EXPECT_EQ(remove(id).body, R"({"ok":true})");
  EXPECT_FALSE(stored("alice", ".send/" + id + "/a.bin"));
  EXPECT_FALSE(stored("alice", ".send/" + id + "/deep/b.bin"));
  EXPECT_TRUE(stored("alice", "keep/c.bin"));
  // The folder held 4 + 6 = 10 bytes in 2 files against totals of 7 and 1. Plain subtraction would
  // give -3 and -1.
  EXPECT_THAT(usage("alice"), ::testing::StartsWith("0/0/"));
  EXPECT_THAT(usage("bob"), ::testing::StartsWith("50/2/"));
  EXPECT_TRUE(share_rows(id).empty());
  EXPECT_EQ(send_column(id, "share_token"), token);
  EXPECT_GE(std::stoll(send_column(id, "purged_at")), before);
  // The deletion also brings the end forward to now. That takes the send out of the active ones
  // and makes a later completion answer 410.
  EXPECT_LE(std::stoll(send_column(id, "expires_at")), now_i64());
  EXPECT_THAT(list().body, HasSubstr(R"("sends":[])"));
  EXPECT_EQ(complete(id).status, 410);

  // Once purged, a deletion asks the store nothing.
  const std::size_t after = faults->calls(Op::ListAll);
  EXPECT_EQ(remove(id).body, R"({"ok":true})");
  EXPECT_EQ(faults->calls(Op::ListAll), after);
  // One removal for each of the two files over the whole test: neither the stranger's request nor
  // the repeated one removed anything.
  EXPECT_EQ(faults->calls(Op::Remove), 2u);
}

TEST_F(CloudSends, APurgeReleasesWhatItRemovedAndKeepsItsMarkWhenItStops) {
  start({.faulty_store = true});
  // Sizes of 1, 2 and 4 bytes give each combination its own sum, so the released bytes tell which
  // files were counted.
  const auto files = [&](const std::string& id) {
    put("alice", ".send/" + id + "/1.bin", "a");
    put("alice", ".send/" + id + "/2.bin", "bb");
    put("alice", ".send/" + id + "/3.bin", "cccc");
  };
  // Adds a link without completing the send, so completion plays no part in these cases.
  const auto link = [&](const std::string& id) {
    sql("INSERT INTO cloud_shares (token, owner_sub, path, is_dir, created_at) VALUES ('" + random_hex_id() +
        "', 'alice', '.send/" + id + "', TRUE, 1)");
  };
  const auto key = [](const std::string& id, const std::string& name) {
    return cloud_object_key("alice", ".send/" + id + "/" + name);
  };
  sql("INSERT INTO cloud_usage (user_sub, bytes, objects, updated_at) VALUES ('alice', 1000, 100, 0)");
  struct Case {
    const char* what;
    bool with_files;
    std::function<void(const std::string& id)> fault;
    std::string error;   // empty: success
    std::string usage;   // bytes/objects taken off
    std::vector<bool> left;  // whether 1.bin, 2.bin and 3.bin are still stored
    bool links_gone;
  };
  // An object the store reports as not found counts as removed, so the full 7 bytes and 3 files
  // are released; 2.bin is still there only because the fault merely pretends. When the second
  // deletion fails, just the first file's 1 byte is released, and the links are gone all the same.
  // When the listing fails, nothing has been touched yet and the links stay too.
  const std::vector<Case> cases = {
      {"all goes", true, nullptr, "", "7/3", {false, false, false}, true},
      {"an object gone before its deletion", true,
       [&](const std::string& id) { faults->fail_key(key(id, "2.bin"), Error(ErrorKind::NotFound, "gone")); }, "",
       "7/3", {false, true, false}, true},
      {"the second deletion fails", true, [&](const std::string&) { faults->fail_nth(Op::Remove, 2); },
       "delete: injected fault", "1/1", {false, true, true}, true},
      {"the listing fails", true, [&](const std::string&) { faults->fail_nth(Op::ListAll, 1); },
       "list: injected fault", "0/0", {true, true, true}, false},
      {"an empty folder", false, nullptr, "", "0/0", {false, false, false}, true},
  };
  for (const auto& c : cases) {
    const std::string id = opened();
    if (c.with_files) files(id);
    link(id);
    // Puts back the starting figures, since each row of the table takes something off them. The
    // time of 0 serves as a mark that any update would overwrite.
    sql("UPDATE cloud_usage SET bytes = 1000, objects = 100, updated_at = 0 WHERE user_sub = 'alice'");
    // Set after the files are stored and directly before the removal, so that the fault meets the
    // calls of the purge.
    if (c.fault) c.fault(id);
    const auto a = remove(id);
    // The checks below read through the same store. A fault still set on 2.bin would make stored()
    // report it as missing.
    faults->clear_faults();
    if (c.error.empty()) {
      EXPECT_EQ(a.body, R"({"ok":true})") << c.what;
    } else {
      EXPECT_EQ(a.status, 500) << c.what;
      EXPECT_EQ(a.body, error_body("storage backend error")) << c.what;
      EXPECT_TRUE(log.has(c.error)) << c.what;
    }
    const auto r = sql("SELECT 1000 - bytes, 100 - objects, updated_at FROM cloud_usage WHERE user_sub = 'alice'");
    EXPECT_EQ(fmt::format("{}/{}", r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>()), c.usage) << c.what;
    // Nothing removed, no release: the row's time stays too.
    if (c.usage == "0/0") {
      EXPECT_EQ(r[0][2].as<std::int64_t>(), 0) << c.what;
    }
    if (c.with_files) {
      for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(stored("alice", ".send/" + id + "/" + std::to_string(i + 1) + ".bin"), c.left[i]) << c.what << i;
    }
    EXPECT_EQ(share_rows(id).empty(), c.links_gone) << c.what;
    // The mark is set even when the purge stops halfway, so a repeated deletion would find nothing
    // to do and can't finish the job.
    EXPECT_NE(send_column(id, "purged_at"), "-") << c.what;
  }

  // The sweep's later pass finishes a purge that stopped.
  const std::string id = opened();
  files(id);
  faults->fail_nth(Op::Remove, 1);
  EXPECT_EQ(remove(id).status, 500);
  // Deletes the files without asking for the mark, which is why it can complete what purge_send
  // would now pass over.
  EXPECT_TRUE(on_hub(delete_send_files(cloud(), "alice", id)));
  EXPECT_EQ(on_hub(count_send_folder(cloud(), "alice", id))->files, 0u);
  EXPECT_TRUE(on_hub(purge_send(cloud(), "alice", id)));  // purged before: nothing to do
}

TEST_F(CloudSends, OfTwoPurgesAtOnceOneRemovesTheFiles) {
  start({.faulty_store = true});
  sql("INSERT INTO cloud_usage (user_sub, bytes, objects) VALUES ('alice', 1000, 100)");
  for (int round = 0; round < 3; ++round) {
    const std::string id = opened();
    put("alice", ".send/" + id + "/a.bin", "aa");
    put("alice", ".send/" + id + "/b.bin", "bbb");
    // Counters run on over all rounds, so each round works with the difference from here.
    const std::size_t removes = faults->calls(Op::Remove);
    const std::size_t lists = faults->calls(Op::ListAll);
    std::vector<bool> ok(2);
    std::vector<std::thread> purges;
    for (std::size_t i = 0; i < ok.size(); ++i)
      purges.emplace_back([&, i, this] { ok[i] = on_hub(purge_send(cloud(), "alice", id)).has_value(); });
    for (auto& t : purges) t.join();
    EXPECT_TRUE(ok[0] && ok[1]);
    // Two purges but one listing and two removals: a single one did the work, and the other still
    // reported success.
    EXPECT_EQ(faults->calls(Op::ListAll) - lists, 1u);
    EXPECT_EQ(faults->calls(Op::Remove) - removes, 2u);
  }
  // Three rounds release 5 bytes and 2 files each: 1000 - 15 = 985 and 100 - 6 = 94. A double
  // release in any round would show here. The first seven characters leave out the time.
  EXPECT_EQ(usage("alice").substr(0, 7), "985/94/");
  // Another owner's purge finds nothing to claim.
  const std::string id = opened();
  put("alice", ".send/" + id + "/a.bin");
  EXPECT_TRUE(on_hub(purge_send(cloud(), "bob", id)));
  EXPECT_TRUE(stored("alice", ".send/" + id + "/a.bin"));
  EXPECT_EQ(send_column(id, "purged_at"), "-");
}

TEST_F(CloudSends, WithoutCloudStorageEveryRouteRefusesFirst) {
  // Without a database the hub has no cloud store, and start() leaves out its first listing.
  start({.with_database = false});
  const std::string id = random_hex_id();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/storage/send"},
           {"GET", "/storage/send"},
           {"DELETE", "/storage/send/" + id},
           {"POST", "/storage/send/" + id + "/complete"}}) {
    // No token is sent, and still the answer is 503 and not a complaint about the token: whether
    // storage is configured is checked before who is asking.
    const auto a = send(method, target, "", method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 503) << method << " " << target;
    EXPECT_EQ(a.body, error_body("cloud storage is not configured on this server")) << target;
  }
}

}  // namespace
}  // namespace quarn::hub::testing
