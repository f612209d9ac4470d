// The owner's share-link routes on the hub in-process, against PostgreSQL, tokens of the key-set
// server and the folder store: creation with its checks and stored columns, the listing,
// revocation and the update.
#include "signal-server/share/cloud_share.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;
using Op = quarn::testing::FaultyObjectStore::Op;

// Kept without a trailing slash, because expected URLs are spelled BASE + "/s/" + token while the
// hub is configured with two slashes more.
constexpr const char* BASE = "https://links.example/storage";
// What the expiry and download-limit columns are expected to hold when a request asks for more
// than a signed 64-bit number can carry.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
// 2^64 - 1 as text, since it is spliced into JSON bodies. It fits an unsigned 64-bit number but is
// twice I64_MAX plus one, so it cannot be stored as it comes.
const std::string U64_MAX = "18446744073709551615";

// The message goes through json::quote so that quotes inside it are escaped, and the result can be
// compared with a whole reply body.
std::string error_body(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

// Fixture for the share routes; start() has to run before the other helpers. The default plans
// follow the gates under test: listing and revoking pass with "free", updating needs more than
// that and uses "basic", and creation uses "premium". A test may call start() again with other
// options and still find the rows it wrote before.
class CloudShares : public CloudHubFixture {
 protected:
  // Overwrites any routes in the options, but try_emplace leaves a public URL that the caller has
  // put into env, which the listing test relies on for its second start.
  void start(CloudHubOptions options = {}) {
    options.routes = ServedRows{cloud_share_routes()};
    // Trailing slashes of the configured base are dropped.
    options.env.try_emplace("QUARN_CLOUD_PUBLIC_URL", std::string(BASE) + "//");
    start_hub(std::move(options));
  }
  // Writes straight to the object store under the owner's key, without going through an upload
  // route. The ASSERT ends only this helper, so the calling test runs on after a failed put.
  void put(const std::string& sub, const std::string& path) {
    ASSERT_TRUE(on_hub(cloud().object_store->put(cloud_object_key(sub, path), "bytes")));
  }
  // Registers a running upload without storing any bytes, so a path can be known to the hub while
  // the store has no object for it. The map is shared with the hub, hence the lock, and the random
  // key keeps several uploads apart.
  void uploading(const std::string& sub, const std::string& path) {
    PendingUpload upload;
    upload.owner = sub;
    upload.path = path;
    upload.size = 10;
    std::lock_guard lock(cloud().uploads->mutex);
    cloud().uploads->uploads.emplace(random_hex_id(), std::move(upload));
  }
  // Returns the answer unjudged, so that refusals can be tested with it too; created() is the
  // variant that expects success.
  Answer create(const std::string& body, const std::string& sub = "alice", const std::string& plan = "premium") {
    return send("POST", "/storage/share", bearer(sub, plan), body);
  }
  // The token of a new link.
  std::string created(const std::string& body, const std::string& sub = "alice") {
    const auto a = create(body, sub);
    EXPECT_EQ(a.status, 200) << body << ": " << a.body;
    auto v = json::parse(a.body);
    if (!v || !v->as_object() || !v->as_object()->find("token")) return "";
    const std::string token = *v->as_object()->find("token")->as_string();
    EXPECT_EQ(a.body, R"({"token":")" + token + R"(","url":")" + BASE + "/s/" + token + R"("})");
    EXPECT_TRUE(is_hex_id32(token)) << token;
    return token;
  }
  Answer patch(const std::string& token, const std::string& body, const std::string& sub = "alice",
               const std::string& plan = "basic") {
    return send("PATCH", "/storage/share/" + token, bearer(sub, plan), body);
  }
  Answer revoke(const std::string& token, const std::string& sub = "alice", const std::string& plan = "free") {
    return send("DELETE", "/storage/share/" + token, bearer(sub, plan));
  }
  Answer list(const std::string& sub, const std::string& plan = "free") {
    return send("GET", "/storage/share", bearer(sub, plan));
  }

  // Every column but the token, as one line; salts and hashes as hex.
  std::string row(const std::string& token) {
    // concat_ws skips NULL arguments, which would shift the later fields, so each column that may
    // be NULL becomes '-'. A plain link reads "alice|docs/a.txt|false|-|-|-|-|0|false|-|-", eleven
    // fields in the order of this SELECT. Booleans are cast to text to read "true" and "false"
    // rather than "t" and "f".
    const auto r = sql(
        "SELECT concat_ws('|', owner_sub, path, is_dir::text, coalesce(encode(pass_salt, 'hex'), '-'), "
        "coalesce(encode(pass_hash, 'hex'), '-'), coalesce(expires_at::text, '-'), coalesce(max_downloads::text, '-'), "
        "downloads, revoked::text, coalesce(name, '-'), coalesce(message, '-')) FROM cloud_shares WHERE token = '" +
        token + "'");
    return r.empty() ? "<none>" : r[0][0].as<std::string>();
  }
  // For integer columns of an existing link only: the first row is read without a check, and a
  // NULL cannot be converted to a number.
  std::int64_t column(const std::string& token, const std::string& name) {
    return sql("SELECT " + name + " FROM cloud_shares WHERE token = '" + token + "'")[0][0].as<std::int64_t>();
  }
  // Whether the stored hash is the password's under the stored salt.
  bool password_is(const std::string& token, const std::string& password) {
    // Hashes the candidate again with the salt from the row and compares hex with hex. A missing
    // row, a link without a password and a failed hash all give false, so a true result proves
    // that both columns are filled and belong together.
    const auto r = sql("SELECT pass_salt, encode(pass_hash, 'hex') FROM cloud_shares WHERE token = '" + token + "'");
    if (r.empty() || r[0][0].is_null() || r[0][1].is_null()) return false;
    const pqxx::binarystring salt(r[0][0]);
    const auto hash = share_password_hash(std::span(salt.data(), salt.size()), password);
    return hash && hex_encode(*hash) == r[0][1].as<std::string>();
  }
  // Gives "-" for a link without a password; the row itself must exist.
  std::string salt_of(const std::string& token) {
    return sql("SELECT coalesce(encode(pass_salt, 'hex'), '-') FROM cloud_shares WHERE token = '" + token + "'")[0][0]
        .as<std::string>();
  }
};

// No refusal is followed by a look at the table. Instead the one successful creation at the end
// must leave a count of exactly 1, which shows that none of the requests before it wrote a row.
TEST_F(CloudShares, CreationRefusesInOrderAndWritesNothingWhenItDoes) {
  start();
  put("alice", "docs/a.txt");
  put("alice", "docx/b.txt");  // a sibling whose name begins with "doc"
  put("bob", "theirs/c.txt");
  const std::string long_name = std::string(101, 'n');
  struct Case {
    const char* what;
    std::string plan;
    std::string body;
    int status;
    std::string reply;  // empty: the framework's plain-text refusal
  };
  // The statuses fall into groups: 403 for the plan, 400 for a path or text that breaks a rule,
  // 404 for a path that names nothing of the caller's, 422 for a body of the wrong shape. The
  // first case breaks two rules at once, Free plan and empty path, and must get the 403. "doc"
  // begins both "docs/a.txt" and "docx/b.txt" yet is no folder, so the folder check has to match
  // up to a slash.
  const std::vector<Case> cases = {
      {"the Free plan before the path", "free", R"({"path":""})", 403, error_body(FREE_PLAN_TEXT)},
      {"slashes only", "basic", R"({"path":" /// "})", 400, error_body("empty path")},
      {"a reserved folder", "basic", R"({"path":".send/x"})", 400, error_body("'.send' is a reserved name")},
      {"a name of 101 characters", "basic", R"({"path":"docs/a.txt","name":"  )" + long_name + R"(  "})", 400,
       error_body("name too long (max 100 characters)")},
      {"a message of 256 characters", "basic", R"({"path":"docs/a.txt","message":")" + std::string(256, 'm') + R"("})",
       400, error_body("message too long (max 255 characters)")},
      {"a file named as a folder", "basic", R"({"path":"docs/a.txt","dir":true})", 404,
       error_body("no such folder (or it is empty)")},
      {"a folder named as a file", "basic", R"({"path":"docs","dir":false})", 404, error_body("no such file")},
      {"a missing file", "basic", R"({"path":"docs/none.txt"})", 404, error_body("no such file")},
      {"a prefix that is no folder", "basic", R"({"path":"doc","dir":true})", 404,
       error_body("no such folder (or it is empty)")},
      {"another owner's folder", "basic", R"({"path":"theirs","dir":true})", 404,
       error_body("no such folder (or it is empty)")},
      {"a negative lifetime", "basic", R"({"path":"docs/a.txt","expiresSecs":-1})", 422, ""},
      {"a fractional limit", "basic", R"({"path":"docs/a.txt","maxDownloads":1.5})", 422, ""},
      {"no path", "basic", R"({"dir":true})", 422, ""},
      {"a key given twice", "basic", R"({"path":"docs/a.txt","path":"docs/a.txt"})", 422, ""},
  };
  for (const auto& c : cases) {
    // The caller is alice throughout, so bob's existing folder "theirs" gets the same 404 as a
    // folder that does not exist.
    const auto a = create(c.body, "alice", c.plan);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // For the framework's refusals only the content type is checked, not the wording.
    if (c.reply.empty())
      EXPECT_TRUE(a.plain_text()) << c.what;
    else
      EXPECT_EQ(a.body, c.reply) << c.what;
  }
  // This body and the next are valid, so the missing token and the text/plain content type are the
  // only reasons left for a refusal.
  EXPECT_EQ(send("POST", "/storage/share", "", R"({"path":"docs/a.txt"})").body, error_body("missing bearer token"));
  EXPECT_EQ(send("POST", "/storage/share", bearer("alice"), R"({"path":"docs/a.txt"})", "text/plain").status, 415);

  // The same path that was just refused now succeeds, which shows that the file itself was never
  // the obstacle.
  const std::string token = created(R"({"path":"docs/a.txt"})");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_shares")[0][0].as<int>(), 1);
  EXPECT_NE(row(token), "<none>");
}

// Each case compares the whole row, so a value that lands in the wrong column or a default that
// changes is noticed, not just the field the case is named after.
TEST_F(CloudShares, CreationStoresTheNormalisedPathTextsPasswordAndBounds) {
  start();
  put("alice", "docs/a.txt");
  put("alice", "docs/sub/b.txt");
  // The last character takes two bytes in UTF-8. A limit that counted bytes would refuse this name
  // at 101; one that counts characters accepts it at exactly 100.
  const std::string name100 = std::string(99, 'n') + "\xc3\xa9";  // 100 characters, 101 bytes
  struct Case {
    const char* what;
    std::string body;
    std::string row;  // "-" for NULL; "<salt>" and "<hash>" for 16 and 32 bytes of them
  };
  // Zero, blank and null all end as NULL, meaning no bound or no text, and an empty password means
  // no password. A password of three spaces is kept, because passwords, unlike names and messages,
  // are not trimmed. U64_MAX is stored as I64_MAX in both columns, so adding the current time to
  // the lifetime must not wrap round. The unknown keys "owner" and "downloads" are ignored: the
  // row still says alice and 0.
  const std::vector<Case> cases = {
      {"trimmed path and texts", R"({"path":" /docs/a.txt/ ","name":"  )" + name100 + R"(  ","message":"  hi  "})",
       "alice|docs/a.txt|false|-|-|-|-|0|false|" + name100 + "|hi"},
      {"zeros, blanks and the empty password",
       R"({"path":"docs","dir":true,"password":"","expiresSecs":0,"maxDownloads":0,"name":"   ","message":null})",
       "alice|docs|true|-|-|-|-|0|false|-|-"},
      {"a password of spaces", R"({"path":"docs/a.txt","password":"   "})",
       "alice|docs/a.txt|false|<salt>|<hash>|-|-|0|false|-|-"},
      {"the largest numbers",
       R"({"path":"docs/a.txt","expiresSecs":)" + U64_MAX + R"(,"maxDownloads":)" + U64_MAX + "}",
       "alice|docs/a.txt|false|-|-|" + std::to_string(I64_MAX) + "|" + std::to_string(I64_MAX) + "|0|false|-|-"},
      {"nulls and unknown keys", R"({"path":"docs/a.txt","dir":null,"password":null,"owner":"bob","downloads":9})",
       "alice|docs/a.txt|false|-|-|-|-|0|false|-|-"},
  };
  for (const auto& c : cases) {
    // The clock is read on both sides of the request, because the second may change in between and
    // an exact comparison would then fail now and then.
    const std::uint64_t before = unix_now();
    const std::string token = created(c.body);
    const std::uint64_t after = unix_now();
    std::string got = row(token);
    // Salts and hashes are random: their lengths stand in for them.
    const auto fields = [&] {
      // Splits at each bar and adds the rest after the loop, since no bar follows the last field:
      // "a|b" gives "a" from the loop and "b" from the line after it. This works because no value
      // in these cases contains a bar.
      std::vector<std::string> out;
      std::string::size_type at = 0;
      for (auto bar = got.find('|'); bar != std::string::npos; at = bar + 1, bar = got.find('|', at))
        out.push_back(got.substr(at, bar - at));
      out.push_back(got.substr(at));
      return out;
    }();
    std::string shown;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      std::string f = fields[i];
      // Fields 3 and 4 are the salt and the hash in the order of row(). Hex takes two digits a
      // byte, so 16 bytes show as 32 digits and 32 bytes as 64. A value of another length is left
      // as it is and makes the comparison fail.
      if (i == 3 && f.size() == 2 * SHARE_SALT_BYTES) f = "<salt>";
      if (i == 4 && f.size() == 2 * SHARE_HASH_BYTES) f = "<hash>";
      shown += (i ? "|" : "") + f;
    }
    EXPECT_EQ(shown, c.row) << c.what;
    const auto created_at = column(token, "created_at");
    EXPECT_GE(created_at, static_cast<std::int64_t>(before)) << c.what;
    EXPECT_LE(created_at, static_cast<std::int64_t>(after)) << c.what;
  }

  // The loop above checked only the lengths. This link checks that the stored hash is really that
  // of the three spaces, and not that of a trimmed, empty password.
  const std::string spaces = created(R"({"path":"docs/a.txt","password":"   "})");
  EXPECT_TRUE(password_is(spaces, "   "));
  EXPECT_FALSE(password_is(spaces, ""));

  // The hub computes the expiry at some moment between this reading and the one in the upper
  // bound, so the stored value must lie between the two readings, each plus 3600.
  const std::uint64_t before = unix_now();
  const std::string hour = created(R"({"path":"docs/a.txt","expiresSecs":3600,"maxDownloads":3})");
  EXPECT_GE(column(hour, "expires_at"), static_cast<std::int64_t>(before + 3600));
  EXPECT_LE(column(hour, "expires_at"), static_cast<std::int64_t>(unix_now() + 3600));
  EXPECT_EQ(column(hour, "max_downloads"), 3);

  // Two links of one path are two links.
  EXPECT_NE(created(R"({"path":"docs/a.txt"})"), created(R"({"path":"docs/a.txt"})"));
  // The password of spaces stands in the request body directly before a closing quote; finding
  // that sequence in the log would mean that the body had been logged.
  EXPECT_FALSE(log.has("   \""));
}

// The existence check looks at stored objects and at running uploads, and a store that fails to
// answer does not block the creation. Only a definite "not there" gives 404.
TEST_F(CloudShares, CreationFindsMarkersRunningUploadsAndGoesOnWhenTheStoreCannotTell) {
  start({.faulty_store = true});
  // The marker is an ordinary object below "empty/", which is enough for the folder to count as
  // existing.
  put("alice", "empty/.keep");
  uploading("alice", "incoming/deep/big.bin");
  uploading("alice", "later.bin");
  uploading("bob", "bobs/x.bin");
  struct Case {
    const char* what;
    std::string body;
    std::optional<Op> fault;
    int status;
  };
  // A folder matches any upload below it, but a file must match the upload's own path: "incoming"
  // passes with dir true and fails without it. The paths of the last two cases exist nowhere, so a
  // working store would lead to 404; their 200 comes from the failed lookup alone.
  const std::vector<Case> cases = {
      {"a folder holding only its marker", R"({"path":"empty","dir":true})", std::nullopt, 200},
      {"a folder whose only content is an upload", R"({"path":"incoming","dir":true})", std::nullopt, 200},
      {"a file being uploaded", R"({"path":"later.bin"})", std::nullopt, 200},
      {"a file below an upload's folder is no file", R"({"path":"incoming"})", std::nullopt, 404},
      {"another owner's upload", R"({"path":"bobs","dir":true})", std::nullopt, 404},
      {"a head the store fails", R"({"path":"nothing.txt"})", Op::Head, 200},
      {"a listing the store fails", R"({"path":"nothing","dir":true})", Op::ListAll, 200},
  };
  for (const auto& c : cases) {
    // The fault is armed after the objects are in place and cleared after the request, so neither
    // the setup nor the next case can run into it.
    if (c.fault) faults->fail_nth(*c.fault, 1);
    const auto a = create(c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    faults->clear_faults();
  }
  // The folder check reads one entry, never the whole folder.
  EXPECT_EQ(faults->calls(Op::List), 0u);
}

// Revoking sets a flag and keeps the row, so a revoked link stays in the owner's listing.
TEST_F(CloudShares, TheListingShowsEveryLinkNewestFirstAndRevocationOnlyMarksOne) {
  start();
  put("alice", "docs/a.txt");
  const std::string plain = created(R"({"path":"docs/a.txt"})");
  const std::string full =
      created(R"({"path":"docs/a.txt","password":"pw","expiresSecs":100,"maxDownloads":7,"name":"N","message":"M"})");
  const std::string gone = created(R"({"path":"docs/a.txt"})");
  // The three links may have been created within the same second, which would leave their order
  // open. Fixed times of 10, 20 and 30 make it gone, full, plain. The expiry of 5 is long past,
  // which shows that expired links are listed too.
  sql("UPDATE cloud_shares SET created_at = 10 WHERE token = '" + plain + "'");
  sql("UPDATE cloud_shares SET created_at = 20, expires_at = 5, downloads = 2 WHERE token = '" + full + "'");
  sql("UPDATE cloud_shares SET created_at = 30 WHERE token = '" + gone + "'");

  // Free callers may revoke and list; revoking twice is fine.
  EXPECT_EQ(revoke(gone).body, R"({"ok":true})");
  EXPECT_EQ(revoke(gone).body, R"({"ok":true})");
  struct Refused {
    const char* what;
    std::string token;
    std::string sub;
  };
  // Someone else's token and a token that does not exist get the same answer, so the reply does
  // not tell bob that the link exists.
  for (const auto& r : std::vector<Refused>{{"another owner's", plain, "bob"}, {"an unknown token", "feed", "alice"}}) {
    const auto a = revoke(r.token, r.sub);
    EXPECT_EQ(a.status, 404) << r.what;
    EXPECT_EQ(a.body, error_body("no such share")) << r.what;
  }
  // Downloads 0 and revoked false: bob's attempt has left alice's link as it was.
  EXPECT_THAT(row(plain), HasSubstr("|0|false|"));

  // Keys in the replies are in alphabetical order, so token and url come last and everything
  // before them can be passed as one piece.
  auto item = [](const std::string& token, const std::string& rest) {
    return R"({)" + rest + R"(,"token":")" + token + R"(","url":")" + BASE + "/s/" + token + R"("})";
  };
  // Comparing the whole body also shows that the password appears only as hasPassword, with
  // neither salt nor hash beside it.
  const std::string expected =
      R"({"shares":[)" +
      item(gone, R"("createdAt":30,"downloads":0,"expiresAt":null,"hasPassword":false,"isDir":false,)"
                 R"("maxDownloads":null,"message":null,"name":null,"path":"docs/a.txt","revoked":true)") +
      "," +
      item(full, R"("createdAt":20,"downloads":2,"expiresAt":5,"hasPassword":true,"isDir":false,)"
                 R"("maxDownloads":7,"message":"M","name":"N","path":"docs/a.txt","revoked":false)") +
      "," +
      item(plain, R"("createdAt":10,"downloads":0,"expiresAt":null,"hasPassword":false,"isDir":false,)"
                  R"("maxDownloads":null,"message":null,"name":null,"path":"docs/a.txt","revoked":false)") +
      "]}";
  const auto listed = list("alice");
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.json());
  EXPECT_EQ(listed.body, expected);
  EXPECT_EQ(list("bob").body, R"({"shares":[]})");
  EXPECT_EQ(send("GET", "/storage/share").body, error_body("missing bearer token"));

  // Only the newest 500.
  sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at) "
      "SELECT md5(i::text), 'carol', 'f' || i, i FROM generate_series(1, 501) AS i");
  // The 501 rows have creation times 1 to 501. Newest first and cut at 500, the list runs from 501
  // down to 2, and only the row with time 1 drops out.
  const auto many = json::parse(list("carol").body);
  ASSERT_TRUE(many);
  const auto& shares = *many->as_object()->find("shares")->as_array();
  ASSERT_EQ(shares.size(), 500u);
  EXPECT_EQ(*shares.front().as_object()->find("createdAt"), json::Value(501));
  EXPECT_EQ(*shares.back().as_object()->find("createdAt"), json::Value(2));

  // The link follows the running configuration.
  start({.env = {{"QUARN_CLOUD_PUBLIC_URL", " https://other.example/x/ "}}});
  // The row was written under the old base, so the URL must be built when the list is made and not
  // stored. The surrounding blanks and the last slash of the setting are gone from the result.
  EXPECT_THAT(list("alice").body, HasSubstr(R"("url":"https://other.example/x/s/)" + plain + R"(")"));

  // A failed listing is a server error, not an empty list.
  sql("ALTER TABLE cloud_shares RENAME TO cloud_shares_gone");
  // With the table renamed the queries themselves fail, which must be told apart from an owner who
  // has no links, such as bob above with his empty list.
  const auto failed = list("alice");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("storage backend error"));
  EXPECT_TRUE(log.has("pg: "));
  EXPECT_EQ(revoke(plain).status, 500);
  EXPECT_TRUE(log.has("revoke: "));
}

// One link goes through a chain of updates, so that each step also shows that the earlier values
// survive.
TEST_F(CloudShares, AnUpdateRewritesWhatItIsGivenAndKeepsTheRest) {
  start();
  put("alice", "docs/a.txt");
  const std::string token =
      created(R"({"path":"docs/a.txt","password":"first","maxDownloads":5,"name":"Old","message":"note"})");
  ASSERT_TRUE(password_is(token, "first"));
  // Kept so that the steps can show that an update which names no password leaves the stored salt
  // alone.
  const std::string first_salt = salt_of(token);
  const std::string start_row = row(token);

  // Each step runs on the row the steps before it left; "=" means the row as it was.
  struct Step {
    const char* what;
    std::string body;
    std::string reply;
    std::string tail;  // expires_at|max_downloads|downloads|revoked|name|message after the step, or "="
  };
  const std::string ok = R"({"ok":true})";
  // An absent key and a null both keep the stored value. Clearing takes an explicit value: blanks
  // for a text, 0 for a number. So "name":null leaves the name, while a name of three spaces turns
  // it into "-". "path" and "isDir" are ignored, since a link cannot be pointed elsewhere.
  const std::vector<Step> steps = {
      {"an empty object", "{}", ok, "="},
      {"nulls", R"({"password":null,"name":null,"message":null,"expiresSecs":null,"maxDownloads":null})", ok, "="},
      {"an unknown key", R"({"path":"elsewhere","isDir":true})", ok, "="},
      {"a name of 101 characters", R"({"name":")" + std::string(101, 'x') + R"("})",
       error_body("name too long (max 100 characters)"), "="},
      {"a message of 256 characters", R"({"message":")" + std::string(256, 'x') + R"("})",
       error_body("message too long (max 255 characters)"), "="},
      {"a negative lifetime", R"({"expiresSecs":-1})", "", "="},
      {"a fractional limit", R"({"maxDownloads":2.5})", "", "="},
      {"texts trimmed", R"({"name":"  New  ","message":"  n2 "})", ok, "-|5|0|false|New|n2"},
      {"a name of spaces", R"({"name":"   "})", ok, "-|5|0|false|-|n2"},
      {"the largest numbers", R"({"expiresSecs":)" + U64_MAX + R"(,"maxDownloads":)" + U64_MAX + "}", ok,
       std::to_string(I64_MAX) + "|" + std::to_string(I64_MAX) + "|0|false|-|n2"},
      {"zeros remove both", R"({"expiresSecs":0,"maxDownloads":0})", ok, "-|-|0|false|-|n2"},
  };
  std::string before = start_row;
  for (const auto& s : steps) {
    const auto a = patch(token, s.body);
    // An empty reply stands for the framework's 422, whose wording is not compared.
    if (s.reply.empty()) {
      EXPECT_EQ(a.status, 422) << s.what;
      EXPECT_TRUE(a.plain_text()) << s.what;
    } else {
      EXPECT_EQ(a.body, s.reply) << s.what;
    }
    const std::string now = row(token);
    // This covers refused updates as well as accepted ones that change nothing; in both cases the
    // whole row must equal the one the previous step left.
    if (s.tail == "=") {
      EXPECT_EQ(now, before) << s.what;
    } else {
      EXPECT_THAT(now, ::testing::EndsWith("|" + s.tail)) << s.what;
      // The start of the row up to the salt and the end from the expiry on are checked separately,
      // because the hash between them is not known in advance.
      EXPECT_THAT(now, ::testing::StartsWith("alice|docs/a.txt|false|" + first_salt + "|")) << s.what;
    }
    before = now;
  }

  // A new password gets a new salt; "" removes it.
  ASSERT_EQ(patch(token, R"({"password":"second"})").body, ok);
  // Reusing the salt for another password would leave it unchanged here.
  EXPECT_NE(salt_of(token), first_salt);
  EXPECT_TRUE(password_is(token, "second"));
  ASSERT_EQ(patch(token, R"({"password":""})").body, ok);
  // The pattern can only match is_dir followed by an empty salt and hash. The other "false" in the
  // row, revoked, is followed by the name "-" and then by the message "n2".
  EXPECT_THAT(row(token), HasSubstr("|false|-|-|"));

  // The lifetime counts from the update and not from the creation, so the bounds are taken around
  // this request.
  const std::uint64_t at = unix_now();
  ASSERT_EQ(patch(token, R"({"expiresSecs":60})").body, ok);
  EXPECT_GE(column(token, "expires_at"), static_cast<std::int64_t>(at + 60));
  EXPECT_LE(column(token, "expires_at"), static_cast<std::int64_t>(unix_now() + 60));

  // Nobody else's link, no revoked link, no unknown token; the Free plan may not change links.
  const auto free = patch(token, "{}", "alice", "free");
  // An empty object is accepted from a paying caller, as the first step above shows, so this
  // refusal comes from the plan.
  EXPECT_EQ(free.status, 403);
  EXPECT_EQ(free.body, error_body(FREE_PLAN_TEXT));
  // A link of its own is revoked here, so that the first one stays live for bob's attempt and a
  // 404 there can only be due to the owner.
  const std::string other = created(R"({"path":"docs/a.txt"})");
  ASSERT_EQ(revoke(other).status, 200);
  for (const auto& [what, target, sub] : std::vector<std::tuple<const char*, std::string, std::string>>{
           {"another owner's", token, "bob"}, {"a revoked one", other, "alice"}, {"an unknown one", "nope", "alice"}}) {
    const auto a = patch(target, R"({"name":"stolen"})", sub);
    EXPECT_EQ(a.status, 404) << what;
    EXPECT_EQ(a.body, error_body("no such share")) << what;
  }
  // The 404 alone would not prove that nothing was written, so the row is checked too.
  EXPECT_THAT(row(token), ::testing::Not(HasSubstr("stolen")));
  // The new password was sent in an update body, and must not turn up in the log.
  EXPECT_FALSE(log.has("second"));
}

// No request carries a token, so a 503 shows that the missing storage is reported before the
// caller is checked. POST and PATCH send a JSON object to keep a body error from being the reason
// for the refusal.
TEST_F(CloudShares, WithoutCloudStorageEveryRouteRefusesFirst) {
  start({.with_database = false});
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/storage/share"},
                                                        {"GET", "/storage/share"},
                                                        {"PATCH", "/storage/share/abc"},
                                                        {"DELETE", "/storage/share/abc"}}) {
    const auto a = send(method, target, "", method == "POST" || method == "PATCH" ? R"({"path":"a"})" : "");
    EXPECT_EQ(a.status, 503) << method;
    EXPECT_EQ(a.body, error_body("cloud storage is not configured on this server")) << method;
  }
}

}  // namespace
}  // namespace quarn::hub::testing
