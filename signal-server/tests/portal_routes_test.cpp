// The owner's portal routes on the hub in-process, against PostgreSQL, tokens of the key-set server
// and the folder store behind a FaultyObjectStore: the round trip, the settings on creation and
// update, who may do what, duplication and the store failing the folder marker.
#include "signal-server/portal/portal_routes.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/tests/cloud_fixture.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;
using Op = quarn::testing::FaultyObjectStore::Op;

constexpr const char* BASE = "https://drop.example/storage";
const std::string I64_MAX = std::to_string(std::numeric_limits<std::int64_t>::max());
const std::string U64_MAX = "18446744073709551615";
const std::string OK = R"({"ok":true})";
// Subjects long and odd enough that a log line holding one would be no accident.
const std::string ALICE = "alice-8d1e0c57";
const std::string BOB = "bob-3f9a61b2";

std::string error_body(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

class PortalRoutes : public CloudHubFixture {
 protected:
  void start(CloudHubOptions options = {}) {
    options.routes = ServedRows{portal_routes()};
    options.faulty_store = true;
    // Trailing slashes of the configured base are dropped.
    options.env.try_emplace("QUARN_CLOUD_PUBLIC_URL", std::string(BASE) + "/");
    const bool tables = options.with_database;
    start_hub(std::move(options));
    // The tables exist before the first request, so a test may count rows from the start.
    if (tables) {
      ASSERT_TRUE(on_hub(cloud_db(cloud())));
    }
  }
  Answer create(const std::string& body, const std::string& sub = ALICE, const std::string& plan = "premium") {
    return send("POST", "/storage/portals", bearer(sub, plan), body);
  }
  // The token of a new portal, after checking the reply's shape.
  std::string created(const std::string& body, const std::string& sub = ALICE) {
    return token_of(create(body, sub), body);
  }
  std::string token_of(const Answer& a, const std::string& what) {
    EXPECT_EQ(a.status, 200) << what << ": " << a.body;
    auto v = json::parse(a.body);
    if (!v || !v->as_object() || !v->as_object()->find("token")) return "";
    const std::string token = *v->as_object()->find("token")->as_string();
    EXPECT_EQ(a.body, R"({"token":")" + token + R"(","url":")" + BASE + "/p/" + token + R"("})");
    EXPECT_TRUE(is_hex_id32(token)) << token;
    return token;
  }
  Answer patch(const std::string& token, const std::string& body, const std::string& sub = ALICE,
               const std::string& plan = "basic") {
    return send("PATCH", "/storage/portals/" + token, bearer(sub, plan), body);
  }
  Answer duplicate(const std::string& token, const std::string& sub = ALICE, const std::string& plan = "max") {
    return send("POST", "/storage/portals/" + token + "/duplicate", bearer(sub, plan));
  }
  Answer revoke(const std::string& token, const std::string& sub = ALICE, const std::string& plan = "free") {
    return send("DELETE", "/storage/portals/" + token, bearer(sub, plan));
  }
  Answer list(const std::string& sub = ALICE, const std::string& plan = "free") {
    return send("GET", "/storage/portals", bearer(sub, plan));
  }

  // The settings columns and the counters as one line: name|message|folder|require e-mail|salt and
  // hash lengths|package limit|daily limit|recipients|expiry ("-", "max" or "set")|enabled|revoked|
  // day bytes|day start|packages|bytes.
  std::string row(const std::string& token) {
    const auto r = sql(
        "SELECT concat_ws('|', name, message, dest_path, require_email::text, "
        "coalesce(length(pass_salt)::text, '-') || '/' || coalesce(length(pass_hash)::text, '-'), "
        "max_package_bytes, max_daily_bytes, notify_emails, "
        "CASE WHEN expires_at IS NULL THEN '-' WHEN expires_at = 9223372036854775807 THEN 'max' ELSE 'set' END, "
        "enabled::text, revoked::text, day_bytes, day_start, packages, bytes) FROM cloud_portals WHERE token = '" +
        token + "'");
    return r.empty() ? "<none>" : r[0][0].as<std::string>();
  }
  std::int64_t column(const std::string& token, const std::string& expr) {
    return sql("SELECT " + expr + " FROM cloud_portals WHERE token = '" + token + "'")[0][0].as<std::int64_t>();
  }
  // Whether the stored hash is the password's under the stored salt.
  bool password_is(const std::string& token, const std::string& password) {
    const auto r = sql("SELECT pass_salt, encode(pass_hash, 'hex') FROM cloud_portals WHERE token = '" + token + "'");
    if (r.empty() || r[0][0].is_null() || r[0][1].is_null()) return false;
    const pqxx::binarystring salt(r[0][0]);
    const auto hash = share_password_hash(std::span(salt.data(), salt.size()), password);
    return hash && hex_encode(*hash) == r[0][1].as<std::string>();
  }
  std::string salt_of(const std::string& token) {
    return sql("SELECT coalesce(encode(pass_salt, 'hex'), '-') FROM cloud_portals WHERE token = '" + token + "'")[0][0]
        .as<std::string>();
  }
  bool marker(const std::string& sub, const std::string& folder) {
    return on_hub(cloud().object_store->head(folder_marker_key(sub, folder))).has_value();
  }
  // The start of an event's fields: its name, the caller's digest and the token's first 8 characters.
  static std::string event(const std::string& name, const std::string& token, const std::string& sub = ALICE) {
    return R"("event":")" + name + R"(","user":")" + short_hash_hex(sub) + R"(","portal":")" + token.substr(0, 8) +
           R"(")";
  }
  std::size_t count_in_log(const std::string& piece) {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  std::size_t portals() { return sql("SELECT count(*) FROM cloud_portals")[0][0].as<std::size_t>(); }
};

TEST_F(PortalRoutes, ARoundTripListsChangesDuplicatesAndRevokes) {
  start();
  EXPECT_EQ(list().body, R"({"portals":[]})");
  const std::string token = created(
      R"({"name":"Invoices","message":"Hello","password":"pw","maxPackageBytes":100,"maxDailyBytes":200,)"
      R"("notifyEmails":"a@x.io","requireEmail":false})");
  EXPECT_EQ(count_in_log(event("cloud_portal_create", token) + R"(,"plan":"premium","password":true,"expires":false})"),
            1u);
  sql("UPDATE cloud_portals SET created_at = 10, packages = 2, bytes = 30 WHERE token = '" + token + "'");
  ASSERT_EQ(patch(token, R"({"enabled":false,"message":"Bye"})").body, OK);
  const std::string copy = token_of(duplicate(token), "duplicate");
  sql("UPDATE cloud_portals SET created_at = 20 WHERE token = '" + copy + "'");
  ASSERT_EQ(revoke(token).body, OK);

  auto item = [](const std::string& t, const std::string& head, const std::string& tail) {
    return "{" + head + R"(,"token":")" + t + R"(","url":")" + BASE + "/p/" + t + R"("})" + tail;
  };
  const std::string expected =
      R"({"portals":[)" +
      item(copy,
           R"("bytes":0,"createdAt":20,"destPath":"Requests/Invoices","enabled":true,"expiresAt":null,)"
           R"("hasPassword":true,"maxDailyBytes":200,"maxPackageBytes":100,"message":"Bye",)"
           R"x("name":"Invoices (copy)","notifyEmails":"a@x.io","packages":0,"requireEmail":false,"revoked":false)x",
           ",") +
      item(token,
           R"("bytes":30,"createdAt":10,"destPath":"Requests/Invoices","enabled":false,"expiresAt":null,)"
           R"("hasPassword":true,"maxDailyBytes":200,"maxPackageBytes":100,"message":"Bye",)"
           R"("name":"Invoices","notifyEmails":"a@x.io","packages":2,"requireEmail":false,"revoked":true)",
           "]}");
  const auto listed = list();
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.json());
  EXPECT_EQ(listed.body, expected);
  EXPECT_EQ(list(BOB).body, R"({"portals":[]})");
  EXPECT_EQ(send("GET", "/storage/portals").body, error_body("missing bearer token"));

  // The newest 500 only.
  sql("INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, created_at) "
      "SELECT md5(i::text), 'carol', 'p' || i, 'f', 1, 1, i FROM generate_series(1, 501) AS i");
  const auto many = json::parse(list("carol").body);
  ASSERT_TRUE(many);
  const auto& all = *many->as_object()->find("portals")->as_array();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(*all.front().as_object()->find("createdAt"), json::Value(501));
  EXPECT_EQ(*all.back().as_object()->find("createdAt"), json::Value(2));

  // A failed listing is a server error, not an empty list.
  sql("ALTER TABLE cloud_portals RENAME TO cloud_portals_gone");
  const auto failed = list();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("storage backend error"));
  EXPECT_TRUE(log.has("pg: "));
}

TEST_F(PortalRoutes, CreationAppliesEverySettingsRule) {
  start();
  const std::string n100 = std::string(100, 'n');
  const std::string defaults = "|10737418240|21474836480||-|true|false|0|0|0|0";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string out;  // the row after a creation, the error text of a refusal, "" for the framework's
  };
  const std::vector<Case> cases = {
      {"the name alone", R"({"name":"Invoices"})", 200, "Invoices||Requests/Invoices|true|-/-" + defaults},
      {"no name", R"({"message":"x"})", 422, ""},
      {"a null name", R"({"name":null})", 422, ""},
      {"a name of spaces", R"({"name":"   "})", 400, "name is required"},
      {"100 characters inside spaces", R"({"name":"  )" + n100 + R"(  "})", 200,
       n100 + "||Requests/" + n100 + "|true|-/-" + defaults},
      {"101 characters", R"({"name":")" + n100 + R"(n"})", 400, "name too long (max 100 characters)"},
      {"1000 characters of message", R"({"name":"M","message":")" + std::string(1000, 'm') + R"("})", 200,
       "M|" + std::string(1000, 'm') + "|Requests/M|true|-/-" + defaults},
      {"1001 characters of message", R"({"name":"M","message":")" + std::string(1001, 'm') + R"("})", 400,
       "message too long (max 1000 characters)"},
      {"a name that cleans to nothing", R"({"name":"..."})", 200, "...||Requests/Request|true|-/-" + defaults},
      {"a folder of spaces", R"({"name":"Invoices","destPath":"   "})", 200,
       "Invoices||Requests/Invoices|true|-/-" + defaults},
      {"a folder given", R"({"name":"X","destPath":" /Inbox/2026/ "})", 200, "X||Inbox/2026|true|-/-" + defaults},
      {"a reserved folder", R"({"name":"X","destPath":".send/x"})", 400, "'.send' is a reserved name"},
      {"a repeated recipient", R"({"name":"X","notifyEmails":"a@x.io; a@x.io,  B@y.io"})", 200,
       "X||Requests/X|true|-/-|10737418240|21474836480|a@x.io, B@y.io|-|true|false|0|0|0|0"},
      {"separators only", R"({"name":"X","notifyEmails":" ;, "})", 200, "X||Requests/X|true|-/-" + defaults},
      {"no address", R"({"name":"X","notifyEmails":"nobody"})", 400, "invalid recipient e-mail: nobody"},
      {"zero and the largest limit", R"({"name":"X","maxPackageBytes":0,"maxDailyBytes":)" + U64_MAX + "}", 200,
       "X||Requests/X|true|-/-|10737418240|" + I64_MAX + "||-|true|false|0|0|0|0"},
      {"a negative limit", R"({"name":"X","maxPackageBytes":-1})", 422, ""},
      {"no expiry", R"({"name":"X","expiresSecs":0})", 200, "X||Requests/X|true|-/-" + defaults},
      {"the largest expiry", R"({"name":"X","expiresSecs":)" + U64_MAX + "}", 200,
       "X||Requests/X|true|-/-|10737418240|21474836480||max|true|false|0|0|0|0"},
      {"a null require e-mail", R"({"name":"X","requireEmail":null})", 200, "X||Requests/X|true|-/-" + defaults},
      {"no e-mail needed", R"({"name":"X","requireEmail":false})", 200, "X||Requests/X|false|-/-" + defaults},
      {"an empty password", R"({"name":"X","password":""})", 200, "X||Requests/X|true|-/-" + defaults},
      {"a password of one space", R"({"name":"X","password":" "})", 200, "X||Requests/X|true|16/32" + defaults},
      {"unknown keys", R"({"name":"X","enabled":false,"revoked":true,"packages":4})", 200,
       "X||Requests/X|true|-/-" + defaults},
      {"a key given twice", R"({"name":"X","name":"Y"})", 422, ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = portals();
    const auto a = create(c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status != 200) {
      if (c.out.empty())
        EXPECT_TRUE(a.plain_text()) << c.what;
      else
        EXPECT_EQ(a.body, error_body(c.out)) << c.what;
      EXPECT_EQ(portals(), before) << c.what;
      continue;
    }
    const std::string token = token_of(a, c.what);
    EXPECT_EQ(row(token), c.out) << c.what;
    const auto folder = sql("SELECT dest_path FROM cloud_portals WHERE token = '" + token + "'")[0][0];
    EXPECT_TRUE(marker(ALICE, folder.as<std::string>())) << c.what;
  }

  const std::string spaced = created(R"({"name":"S","password":" "})");
  EXPECT_TRUE(password_is(spaced, " "));
  EXPECT_FALSE(password_is(spaced, ""));
  const std::string day = created(R"({"name":"D","expiresSecs":86400})");
  EXPECT_EQ(column(day, "expires_at - created_at"), 86400);
  const std::uint64_t now = unix_now();
  EXPECT_LE(column(day, "created_at"), static_cast<std::int64_t>(now));
  EXPECT_GE(column(day, "created_at"), static_cast<std::int64_t>(now) - 60);
}

TEST_F(PortalRoutes, AnUpdateAppliesTheRulesOfTheKeysItCarries) {
  start();
  const std::string token = created(
      R"({"name":"Invoices","message":"hi","password":"first","notifyEmails":"a@x.io","expiresSecs":3600})");
  sql("UPDATE cloud_portals SET created_at = 100, day_bytes = 5, day_start = 6, packages = 7, bytes = 8 "
      "WHERE token = '" + token + "'");
  const std::string first_salt = salt_of(token);
  const std::string tail = "|true|false|5|6|7|8";  // enabled, revoked and the counters, never touched

  // Each step runs on the row the steps before it left; "=" means unchanged.
  struct Step {
    const char* what;
    std::string body;
    std::string reply;  // "" for the framework's refusal
    std::string row;
  };
  const std::vector<Step> steps = {
      {"an empty object", "{}", OK, "="},
      {"nulls and unknown keys",
       R"({"name":null,"message":null,"destPath":null,"requireEmail":null,"password":null,"maxPackageBytes":null,)"
       R"("maxDailyBytes":null,"notifyEmails":null,"expiresSecs":null,"enabled":null,"packages":0,"revoked":true})",
       OK, "="},
      {"a name of spaces", R"({"name":"   "})", error_body("name is required"), "="},
      {"a name of 101 characters", R"({"name":")" + std::string(101, 'x') + R"("})",
       error_body("name too long (max 100 characters)"), "="},
      {"a message of 1001 characters", R"({"message":")" + std::string(1001, 'x') + R"("})",
       error_body("message too long (max 1000 characters)"), "="},
      {"no address", R"({"notifyEmails":"a@x.io nobody"})", error_body("invalid recipient e-mail: nobody"), "="},
      {"a reserved folder", R"({"destPath":".branding"})", error_body("'.branding' is a reserved name"), "="},
      {"a negative limit", R"({"maxDailyBytes":-5})", "", "="},
      {"a wrong type", R"({"enabled":"no"})", "", "="},
      {"a new name keeps the folder", R"({"name":"  Bills  "})", OK,
       "Bills|hi|Requests/Invoices|true|16/32|10737418240|21474836480|a@x.io|set" + tail},
      {"a message of spaces clears it", R"({"message":"   "})", OK,
       "Bills||Requests/Invoices|true|16/32|10737418240|21474836480|a@x.io|set" + tail},
      {"a folder of spaces keeps it", R"({"destPath":"   "})", OK, "="},
      {"the same folder written otherwise", R"({"destPath":"/Requests/Invoices/"})", OK, "="},
      {"limits", R"({"maxPackageBytes":)" + U64_MAX + R"(,"maxDailyBytes":5})", OK,
       "Bills||Requests/Invoices|true|16/32|" + I64_MAX + "|5|a@x.io|set" + tail},
      {"a zero limit is the default", R"({"maxDailyBytes":0})", OK,
       "Bills||Requests/Invoices|true|16/32|" + I64_MAX + "|21474836480|a@x.io|set" + tail},
      {"recipients", R"({"notifyEmails":"b@x.io;b@x.io c@x.io","requireEmail":false})", OK,
       "Bills||Requests/Invoices|false|16/32|" + I64_MAX + "|21474836480|b@x.io, c@x.io|set" + tail},
      {"no recipients and no expiry", R"({"notifyEmails":" , ","expiresSecs":0})", OK,
       "Bills||Requests/Invoices|false|16/32|" + I64_MAX + "|21474836480||-" + tail},
      {"closed", R"({"enabled":false})", OK,
       "Bills||Requests/Invoices|false|16/32|" + I64_MAX + "|21474836480||-|false|false|5|6|7|8"},
      {"open again", R"({"enabled":true})", OK,
       "Bills||Requests/Invoices|false|16/32|" + I64_MAX + "|21474836480||-" + tail},
      {"no password", R"({"password":""})", OK,
       "Bills||Requests/Invoices|false|-/-|" + I64_MAX + "|21474836480||-" + tail},
  };
  std::string before = row(token);
  for (const auto& s : steps) {
    const std::size_t puts = faults->calls(Op::Put);
    const auto a = patch(token, s.body);
    if (s.reply.empty()) {
      EXPECT_EQ(a.status, 422) << s.what;
      EXPECT_TRUE(a.plain_text()) << s.what;
    } else {
      EXPECT_EQ(a.body, s.reply) << s.what;
    }
    const std::string now = row(token);
    EXPECT_EQ(now, s.row == "=" ? before : s.row) << s.what;
    // An unchanged folder is not written again.
    EXPECT_EQ(faults->calls(Op::Put), puts) << s.what;
    before = now;
  }
  EXPECT_EQ(column(token, "created_at"), 100);

  // Passwords: each set draws a new salt; the same text twice stores different values.
  ASSERT_EQ(patch(token, R"({"password":"second"})").body, OK);
  const std::string second_salt = salt_of(token);
  EXPECT_TRUE(password_is(token, "second"));
  ASSERT_EQ(patch(token, R"({"password":"second"})").body, OK);
  EXPECT_TRUE(password_is(token, "second"));
  EXPECT_NE(salt_of(token), second_salt);
  EXPECT_NE(second_salt, first_salt);

  // A new folder gets its marker before the row names it; the expiry counts from the request.
  ASSERT_FALSE(marker(ALICE, "Archive/2026"));
  const std::uint64_t at = unix_now();
  ASSERT_EQ(patch(token, R"({"destPath":" Archive/2026/ ","expiresSecs":3600})").body, OK);
  EXPECT_TRUE(marker(ALICE, "Archive/2026"));
  EXPECT_THAT(row(token), HasSubstr("|Archive/2026|"));
  EXPECT_GE(column(token, "expires_at"), static_cast<std::int64_t>(at + 3600));
  EXPECT_LE(column(token, "expires_at"), static_cast<std::int64_t>(unix_now() + 3600));
  EXPECT_EQ(column(token, "created_at"), 100);
  EXPECT_FALSE(log.has("second"));
}

TEST_F(PortalRoutes, OnlyTheOwnerReachesALivePortalAndTheFreePlanMayOnlyClose) {
  start();
  const std::string mine = created(R"({"name":"Mine"})");
  const std::string gone = created(R"({"name":"Gone"})");
  const std::string theirs = created(R"({"name":"Theirs"})", BOB);
  ASSERT_EQ(revoke(gone).body, OK);

  // Another owner's, an unknown and a revoked token look alike.
  const std::string no_such = error_body("no such portal");
  for (const auto& [what, token] : std::vector<std::pair<const char*, std::string>>{
           {"another owner's", theirs}, {"an unknown one", "feedfeed"}, {"a revoked one", gone}}) {
    const auto p = patch(token, R"({"name":"stolen"})");
    EXPECT_EQ(p.status, 404) << what;
    EXPECT_EQ(p.body, no_such) << what;
    const auto d = duplicate(token);
    EXPECT_EQ(d.status, 404) << what;
    EXPECT_EQ(d.body, no_such) << what;
  }
  EXPECT_THAT(row(theirs), HasSubstr("Theirs|"));
  EXPECT_THAT(row(gone), HasSubstr("Gone|"));
  EXPECT_FALSE(log.has("cloud_portal_update"));

  // Revocation: not another owner's, not an unknown token; twice is fine and logged once.
  for (const auto& [what, token] :
       std::vector<std::pair<const char*, std::string>>{{"another owner's", theirs}, {"an unknown one", "feedfeed"}}) {
    const auto a = revoke(token);
    EXPECT_EQ(a.status, 404) << what;
    EXPECT_EQ(a.body, no_such) << what;
  }
  ASSERT_EQ(patch(mine, R"({"enabled":false})").body, OK);
  EXPECT_EQ(revoke(mine).body, OK);
  EXPECT_EQ(revoke(mine).body, OK);
  EXPECT_THAT(row(mine), HasSubstr("|false|true|"));
  EXPECT_EQ(count_in_log(event("cloud_portal_revoke", mine)), 1u);
  EXPECT_EQ(count_in_log(event("cloud_portal_revoke", gone)), 1u);

  // The Free plan: closing alone passes; anything else is the plan's refusal.
  const std::string open = created(R"({"name":"Open"})");
  const std::string free_refusal = error_body(FREE_PLAN_TEXT);
  struct Free {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
  };
  for (const auto& f : std::vector<Free>{
           {"opening", "PATCH", "/storage/portals/" + open, R"({"enabled":true})"},
           {"closing and renaming", "PATCH", "/storage/portals/" + open, R"({"enabled":false,"name":"N"})"},
           {"an empty patch", "PATCH", "/storage/portals/" + open, "{}"},
           {"creating", "POST", "/storage/portals", R"({"name":"N"})"},
           {"duplicating", "POST", "/storage/portals/" + open + "/duplicate", ""},
       }) {
    const auto a = send(f.method, f.target, bearer(ALICE, "free"), f.body);
    EXPECT_EQ(a.status, 403) << f.what;
    EXPECT_EQ(a.body, free_refusal) << f.what;
  }
  const auto closed = patch(open, R"({"enabled":false,"message":null})", ALICE, "free");
  EXPECT_EQ(closed.body, OK);
  EXPECT_THAT(row(open), HasSubstr("|false|false|0|0|0|0"));
  EXPECT_EQ(count_in_log(event("cloud_portal_update", open) + R"(,"enabled":false,"only_disable":true})"), 1u);
  ASSERT_EQ(patch(open, R"({"enabled":true})", ALICE, "basic").body, OK);
  EXPECT_EQ(count_in_log(event("cloud_portal_update", open) + R"(,"enabled":true,"only_disable":false})"), 1u);

  // A token shorter than eight characters is logged whole.
  sql("INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, created_at) "
      "VALUES ('abc', '" + ALICE + "', 'Short', 'f', 1, 1, 1)");
  EXPECT_EQ(revoke("abc").body, OK);
  EXPECT_EQ(count_in_log(event("cloud_portal_revoke", "abc") + "}"), 1u);

  // No full token, subject or password in any line.
  const std::string all = log.text();
  for (const std::string& secret : {mine, gone, theirs, open, ALICE, BOB})
    EXPECT_THAT(all, ::testing::Not(HasSubstr(secret))) << secret;
}

TEST_F(PortalRoutes, ADuplicateCopiesTheSettingsUnderANewTokenWithFreshCounters) {
  start();
  const std::string source =
      created(R"({"name":"Invoices","password":"open sesame","expiresSecs":1,"message":"m","maxDailyBytes":9})");
  sql("UPDATE cloud_portals SET enabled = FALSE, expires_at = 50, created_at = 40, day_bytes = 5, day_start = 6, "
      "packages = 7, bytes = 8 WHERE token = '" + source + "'");
  const std::uint64_t at = unix_now();
  const std::string copy = token_of(duplicate(source), "duplicate");
  EXPECT_NE(copy, source);
  // Enabled and counted afresh, the same instant of expiry, the same salt and hash.
  EXPECT_EQ(row(copy), "Invoices (copy)|m|Requests/Invoices|true|16/32|10737418240|9||set|true|false|0|0|0|0");
  EXPECT_EQ(column(copy, "expires_at"), 50);
  EXPECT_GE(column(copy, "created_at"), static_cast<std::int64_t>(at));
  EXPECT_EQ(salt_of(copy), salt_of(source));
  EXPECT_TRUE(password_is(copy, "open sesame"));
  EXPECT_EQ(row(source), "Invoices|m|Requests/Invoices|true|16/32|10737418240|9||set|false|false|5|6|7|8");

  const std::string again = token_of(duplicate(copy), "duplicate of the copy");
  EXPECT_THAT(row(again), ::testing::StartsWith("Invoices (copy) (copy)|"));
  const std::string plain = created(R"({"name":"Plain"})");
  EXPECT_THAT(row(token_of(duplicate(plain), "plain")),
              ::testing::StartsWith("Plain (copy)||Requests/Plain|true|-/-|"));

  const std::string long_name = std::string(92, 'a') + " " + std::string(7, 'b');
  const std::string longer = created(R"({"name":")" + long_name + R"(","destPath":"L"})");
  EXPECT_THAT(row(token_of(duplicate(longer), "long")), ::testing::StartsWith(std::string(92, 'a') + " (copy)|"));
  EXPECT_EQ(count_in_log(event("cloud_portal_duplicate", copy) + R"(,"from":")" + source.substr(0, 8) + R"("})"), 1u);

  // The packages of the source stay with it.
  sql("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, declared_files, "
      "declared_bytes, created_at) VALUES ('k1', '" + source + "', '" + ALICE + "', 'g', 0, 1, 1, 1)");
  token_of(duplicate(source), "with a package");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages WHERE portal_token = '" + source + "'")[0][0].as<int>(), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages")[0][0].as<int>(), 1);
}

TEST_F(PortalRoutes, AStoreFailingTheMarkerLeavesNoRowAndAHubWithoutCloudRefusesFirst) {
  start();
  faults->fail_nth(Op::Put, 1, Error(ErrorKind::Io, "disk on fire"));
  const auto a = create(R"({"name":"Invoices"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, error_body("storage backend error"));
  EXPECT_TRUE(log.has("mkdir: disk on fire"));
  EXPECT_EQ(portals(), 0u);

  const std::string token = created(R"({"name":"Invoices"})");
  const std::string before = row(token);
  faults->fail_nth(Op::Put, 1, Error(ErrorKind::Io, "disk still on fire"));
  const auto moved = patch(token, R"({"destPath":"Elsewhere","name":"New"})");
  EXPECT_EQ(moved.status, 500);
  EXPECT_TRUE(log.has("mkdir: disk still on fire"));
  EXPECT_EQ(row(token), before);

  // The insert failing after the marker leaves the marker.
  sql("ALTER TABLE cloud_portals ADD CONSTRAINT no_more CHECK (name <> 'Late')");
  const auto late = create(R"({"name":"Late"})");
  EXPECT_EQ(late.status, 500);
  EXPECT_TRUE(log.has("portal insert: "));
  EXPECT_TRUE(marker(ALICE, "Requests/Late"));

  start({.with_database = false});
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/storage/portals"},
           {"POST", "/storage/portals"},
           {"PATCH", "/storage/portals/abc"},
           {"DELETE", "/storage/portals/abc"},
           {"POST", "/storage/portals/abc/duplicate"}}) {
    const bool with_body = method == "PATCH" || (method == "POST" && target == "/storage/portals");
    const auto r = send(method, target, "", with_body ? R"({"name":"a"})" : "");
    EXPECT_EQ(r.status, 503) << method << " " << target;
    EXPECT_EQ(r.body, error_body("cloud storage is not configured on this server")) << method << " " << target;
  }
}

}  // namespace
}  // namespace quarn::hub::testing
