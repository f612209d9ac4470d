// The admin routes that read and remove session history, on a throw-away PostgreSQL: the listing
// and its filters, grouped totals, the window deletion with its archive scrub, the erasure of one
// user, and the usage and user reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/admin/admin.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/signalling/session.hpp"
#include "signal-server/store/store_archive.hpp"
#include "signal-server/tests/admin_fixture.hpp"
#include "signal-server/tests/history_fixture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub {
namespace {

using namespace quarn::hub::testing;
using quarn::hub::test::gunzip_all;
using quarn::hub::test::read_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* TOKEN = "adm";

// The string fields are pasted into the INSERT unchanged. Text therefore brings its own single
// quotes, and a bare NULL is a real NULL: "''" is the empty subject, "NULL" is no subject.
struct Row {
  std::string user_sub = "NULL";  // SQL literals
  std::int64_t connected_at = 0;
  std::string plan = "'free'";
  std::string transport = "NULL";
  std::string bytes = "0";
  std::string extra_cols;  // ",col,col"
  std::string extra_vals;  // ",v,v"
};

class AdminHistory : public test::HistoryDbTest {
 protected:
  // Must run before anything that uses hub_, which is null until then. The fatal assertion inside
  // only leaves this helper, so after a failure here hub_ stays null.
  void start(std::map<std::string, std::string> env = {}, std::optional<std::string> usage = std::nullopt,
             std::optional<std::string> forget = std::nullopt) {
    AdminHubOptions o;
    o.config.admin_token = TOKEN;
    o.config.usage_token = std::move(usage);
    o.config.forget_token = std::move(forget);
    o.history = store(std::move(env));
    // The table exists before the tests write rows straight into it.
    ASSERT_TRUE(history_db_blocking(o.history));
    hub_ = std::make_unique<AdminHub>(std::move(o));
  }
  void insert(const Row& r) {
    // extra_cols and extra_vals each begin with a comma and must list the same number of items, or
    // the statement is malformed.
    query("INSERT INTO sessions (user_sub, connected_at, plan, transport, bytes" + r.extra_cols + ") VALUES (" +
          r.user_sub + "," + std::to_string(r.connected_at) + "," + r.plan + "," + r.transport + "," + r.bytes +
          r.extra_vals + ")");
  }
  // The checks do not stop the test. If the body does not parse, a default Value comes back.
  json::Value get_json(const std::string& target, const std::string& token = TOKEN) {
    const auto a = hub_->get(target, token);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    EXPECT_TRUE(a.json()) << a.head;
    auto v = json::parse(a.body);
    return v ? std::move(*v) : json::Value();
  }
  // The `connected_at` of each listed row, in order.
  std::vector<std::int64_t> listed(const std::string& query) {
    std::vector<std::int64_t> out;
    const auto v = get_json("/admin/history" + query);
    for (const auto& r : *v.as_object()->find("rows")->as_array()) {
      const auto* at = r.as_object()->find("connected_at");
      // The parsed number may be held as unsigned or as signed, so the signed form is read only
      // when the unsigned one is absent.
      out.push_back(at->as_uint() ? static_cast<std::int64_t>(*at->as_uint()) : *at->as_int());
    }
    return out;
  }
  std::string archive_folder() { return archive_dir_.path(); }
  // Writes through the store's own append function, so the file has the form that the scrub
  // expects; archive_text unpacks it again for comparison.
  void write_archive(const std::string& name, const std::string& lines) {
    ASSERT_TRUE(append_archive_batch(archive_folder(), {{name, lines}}, lines_.console()));
  }
  std::string archive_text(const std::string& name) { return gunzip_all(read_bytes(archive_folder() + "/" + name)); }

  // Declared before hub_ and so destroyed after it: the folder object outlives the hub that works
  // in it.
  quarn::testing::TempDir archive_dir_{"quarn-admin-archive"};
  std::unique_ptr<AdminHub> hub_;
};

using Ints = std::vector<std::int64_t>;

TEST_F(AdminHistory, ListingWindowLimitAndUser) {
  start();
  for (std::int64_t at : {100, 200, 300, 400}) insert({.user_sub = "'u'", .connected_at = at});
  // A row whose subject is the empty string, as opposed to NULL. It is what tells an empty user
  // filter from a missing one further down.
  insert({.user_sub = "''", .connected_at = 250});
  EXPECT_EQ(listed(""), (Ints{400, 300, 250, 200, 100}));
  // Zero bounds mean no bound. Taken literally, to=0 would have left the list empty.
  EXPECT_EQ(listed("?from=0&to=0"), (Ints{400, 300, 250, 200, 100}));
  EXPECT_EQ(listed("?from=200&to=400"), (Ints{300, 250, 200}));  // from inclusive, to exclusive
  EXPECT_EQ(listed("?from=300"), (Ints{400, 300}));
  // %2B is an encoded plus sign, so the value arrives as "+200" and is accepted as a number. As
  // the upper end is exclusive, only 100 is left.
  EXPECT_EQ(listed("?to=%2B200"), (Ints{100}));
  // A window that ends before it begins is an empty result, not an error.
  EXPECT_EQ(listed("?from=400&to=100"), Ints{});
  // Here zero is meant literally, unlike the zero bounds above.
  EXPECT_EQ(listed("?limit=0"), Ints{});
  EXPECT_EQ(listed("?limit=2"), (Ints{400, 300}));
  EXPECT_EQ(listed("?user="), (Ints{250}));  // only the empty subject
  // The filters are combined: the rows of u exist, but none of them has a country.
  EXPECT_EQ(listed("?user=u&country=NZ"), Ints{});
  // A negative limit and a blank one are refused, not replaced by the default.
  EXPECT_EQ(hub_->get("/admin/history?limit=-1", TOKEN).status, 400);
  EXPECT_EQ(hub_->get("/admin/history?limit=", TOKEN).status, 400);
}

TEST_F(AdminHistory, LimitIsHeldAtFiveThousand) {
  start();
  // One row more than the cap, so a missing cap would show up as 5001.
  query("INSERT INTO sessions (connected_at) SELECT g FROM generate_series(1, 5001) AS g");
  EXPECT_EQ(listed("?limit=100000").size(), 5000u);
  // Without a limit parameter the listing stops at 200 rows.
  EXPECT_EQ(listed("").size(), 200u);
}

TEST_F(AdminHistory, RowShapeWithBadRungsAndNullEnd) {
  start();
  // This row holds what the listing has to repair: a negative byte count, which comes out as 0,
  // and rungs that are not JSON, which are left out of the answer.
  insert({.user_sub = "'u'", .connected_at = 10, .bytes = "-5",
          .extra_cols = ",rungs,disconnected_at,app_version", .extra_vals = ",'not json',NULL,'0.28.1'"});
  insert({.connected_at = 20, .extra_cols = ",rungs,disconnected_at,rejected,platform,ip,role",
          .extra_vals = R"(,'[{"rung":"ice"}]',25,'blocked','linux','192.0.2.1','sender')"});
  const auto v = get_json("/admin/history");
  const auto& rows = *v.as_object()->find("rows")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The newest row comes first, so index 0 is the row inserted second.
  auto second = *rows[0].as_object();
  auto first = *rows[1].as_object();
  // The ids come from the database, so only their order is checked. They are then removed to let
  // the rest be compared as exact text.
  EXPECT_GT(*second.find("id")->as_uint(), *first.find("id")->as_uint());
  second.erase("id");
  first.erase("id");
  // The two expected texts show which columns may be missing. Empty city, country, ip, role,
  // transport and names are written as null, while app_version, platform, rejected and rungs
  // disappear when they have no usable value.
  EXPECT_EQ(json::to_string(json::Value(second)),
            R"({"bytes":0,"city":null,"connected_at":20,"country":null,"disconnected_at":25,"ip":"192.0.2.1",)"
            R"("plan":"free","platform":"linux","rejected":"blocked","role":"sender","rungs":[{"rung":"ice"}],)"
            R"("transport":null,"user_sub":null,"username":null})");
  EXPECT_EQ(json::to_string(json::Value(first)),
            R"({"app_version":"0.28.1","bytes":0,"city":null,"connected_at":10,"country":null,)"
            R"("disconnected_at":null,"ip":null,"plan":"free","role":null,"transport":null,"user_sub":"u",)"
            R"("username":null})");
  // Without a transport filter the echo is null, not an empty list.
  EXPECT_EQ(json::to_string(*v.as_object()->find("transport")), "null");
  EXPECT_EQ(*v.as_object()->find("enabled")->as_bool(), true);
}

TEST_F(AdminHistory, TransportFilterEchoAndRefusal) {
  start();
  insert({.connected_at = 1, .transport = "'quic-direct'"});
  insert({.connected_at = 2, .transport = "'ws-relay'"});
  insert({.connected_at = 3, .transport = "'https'"});
  insert({.connected_at = 4});
  // Decoded, the filter is "quic-direct, quic-direct ,,ws-relay". Blanks are trimmed, the empty
  // item is dropped and the repeated label is kept once, which leaves two.
  const auto v = get_json("/admin/history?transport=quic-direct,%20quic-direct%20,,ws-relay");
  EXPECT_EQ(json::to_string(*v.as_object()->find("transport")), R"(["quic-direct","ws-relay"])");
  EXPECT_EQ(v.as_object()->find("rows")->as_array()->size(), 2u);
  // A list of nothing but commas is no filter at all, so the row with a NULL transport is listed
  // as well.
  EXPECT_EQ(listed("?transport=,,"), (Ints{4, 3, 2, 1}));
  EXPECT_EQ(json::to_string(*get_json("/admin/history?transport=,").as_object()->find("transport")), "null");
  // Labels are matched in lower case only, and one bad label refuses the whole request.
  const auto refused = hub_->get("/admin/history?transport=Quic-direct", TOKEN);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "transport: expected comma-separated labels like quic-direct");
  EXPECT_TRUE(refused.plain_text());
}

TEST_F(AdminHistory, GroupingColumnsSumsAndInjection) {
  start();
  // This value is the largest signed 64-bit number, so adding the next row's 10 goes past it. The
  // expected sum stays at that maximum instead of wrapping or failing.
  insert({.user_sub = "'a'", .connected_at = 1, .plan = "'free'", .bytes = "9223372036854775807"});
  insert({.user_sub = "'a'", .connected_at = 2, .plan = "'free'", .bytes = "10"});
  insert({.user_sub = "'b'", .connected_at = 3, .plan = "'max'", .bytes = "7"});
  // Together with b's 7 bytes the plan "max" sums to -13, which is reported as 0. Were each row
  // raised to zero first, the answer would be 7.
  insert({.user_sub = "NULL", .connected_at = 4, .plan = "'max'", .bytes = "-20"});
  auto rows_of = [&](const std::string& q) {
    return json::to_string(*get_json("/admin/history" + q).as_object()->find("rows"));
  };
  // The user filter does not narrow grouped totals: the group "max" appears although none of its
  // rows belongs to a.
  EXPECT_EQ(rows_of("?group_by=plan&user=a"),
            R"([{"bytes":9223372036854775807,"key":"free","sessions":2},{"bytes":0,"key":"max","sessions":2}])");
  // The groups are listed from most bytes to fewest, and rows without a subject form a group whose
  // key is null.
  EXPECT_EQ(rows_of("?group_by=user_sub"),
            R"([{"bytes":9223372036854775807,"key":"a","sessions":2},{"bytes":7,"key":"b","sessions":1},)"
            R"({"bytes":0,"key":null,"sessions":1}])");
  // With grouping, the limit counts groups and not sessions.
  EXPECT_EQ(rows_of("?group_by=plan&limit=1"), R"([{"bytes":9223372036854775807,"key":"free","sessions":2}])");
  // A column outside the six is refused naming them, and its text never reaches the database.
  for (const char* bad : {"user", "Plan", "plan%3B%20DROP%20TABLE%20sessions%3B--", "plan%20", ""}) {
    const auto a = hub_->get(std::string("/admin/history?group_by=") + bad, TOKEN);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "group_by: expected one of plan, user_sub, platform, country, transport, app_version") << bad;
    EXPECT_TRUE(a.plain_text()) << bad;
  }
  // All four rows are still there, so the DROP TABLE text had no effect.
  EXPECT_EQ(count(), 4);
}

TEST_F(AdminHistory, DeletionRefusalsAndWindowEdges) {
  start();
  LogCapture log;
  // The stamps sit on both sides of each edge of the window 100 to 200. The row of v lies inside
  // it, to show that a scoped deletion leaves it alone.
  for (std::int64_t at : {99, 100, 150, 199, 200}) insert({.user_sub = "'u'", .connected_at = at});
  insert({.user_sub = "'v'", .connected_at = 150});
  const auto no_to = hub_->send("DELETE", "/admin/history?from=0", TOKEN);
  EXPECT_EQ(no_to.status, 400);
  EXPECT_EQ(no_to.body,
            "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an unbounded wipe; "
            "whole-log retention is QUARN_DB_RETAIN_DAYS");
  // The same request without a token gets 401 and not 400, so the token is checked before the
  // window.
  EXPECT_EQ(hub_->send("DELETE", "/admin/history?from=0").status, 401);
  // A user_sub of blanks is refused. Read as "not given", it would have deleted the rows of all
  // users in the window.
  const auto blank = hub_->send("DELETE", "/admin/history?from=0&to=1000&user_sub=%20%20", TOKEN);
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "admin: user_sub must not be empty when given");
  // None of the refused requests removed a row.
  EXPECT_EQ(count(), 6);

  // An empty or inverted window succeeds with zeros, and the second one is still logged as a
  // clearing.
  for (const char* empty : {"?from=100&to=100", "?from=200&to=100"}) {
    const auto a = hub_->send("DELETE", std::string("/admin/history") + empty, TOKEN);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"archive_deleted":0,"deleted":0})");
  }
  EXPECT_TRUE(log.has(R"("event":"history_cleared","from":200,"to":100,"user_scoped":false,"deleted":0,)"
                      R"("archive_deleted":0)"))
      << log.text();
  // The subject is trimmed to "u". Of its rows 100, 150 and 199 go; 99 lies before the window and
  // 200 on its excluded end.
  const auto scoped = hub_->send("DELETE", "/admin/history?from=100&to=200&user_sub=%20u%20", TOKEN);
  EXPECT_EQ(scoped.body, R"({"archive_deleted":0,"deleted":3})");
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(count("user_sub = 'v'"), 1);
  EXPECT_EQ(count("connected_at IN (99, 200)"), 2);
  // The full signed 64-bit range is accepted as a window. It takes the three rows still left: 99,
  // 200 and the 150 of v.
  const auto all = hub_->send("DELETE", "/admin/history?from=-9223372036854775808&to=9223372036854775807", TOKEN);
  EXPECT_EQ(all.body, R"({"archive_deleted":0,"deleted":3})");
}

TEST_F(AdminHistory, DeletionScrubsArchivesAndReportsAFailedScrub) {
  // The blanks around the folder are deliberate: the setting must be trimmed before it is used as
  // a path.
  start({{"QUARN_LOG_ARCHIVE_DIR", " " + archive_folder() + " "}});
  LogCapture log;
  insert({.user_sub = "'u'", .connected_at = 150});
  const std::string name = archive_file_name(150);
  // Only the first line may go. The second has a fractional time and does not count as a match
  // even though 150.5 lies between the bounds, the third is outside the window, and the last
  // belongs to v.
  write_archive(name, "{\"connected_at\":150,\"user_sub\":\"u\"}\n"
                      "{\"connected_at\":150.5,\"user_sub\":\"u\"}\n"
                      "{\"connected_at\":250,\"user_sub\":\"u\"}\n"
                      "{\"connected_at\":160,\"user_sub\":\"v\"}\n");
  const auto a = hub_->send("DELETE", "/admin/history?from=100&to=200&user_sub=u", TOKEN);
  EXPECT_EQ(a.status, 200) << a.body;
  // deleted is the total of both places, one database row and one archive line, whereas the log
  // line below counts only the database row under that name.
  EXPECT_EQ(a.body, R"({"archive_deleted":1,"deleted":2})");
  EXPECT_EQ(archive_text(name), "{\"connected_at\":150.5,\"user_sub\":\"u\"}\n"
                                "{\"connected_at\":250,\"user_sub\":\"u\"}\n"
                                "{\"connected_at\":160,\"user_sub\":\"v\"}\n");
  EXPECT_TRUE(log.has(R"("user_scoped":true,"deleted":1,"archive_deleted":1)")) << log.text();

  insert({.user_sub = "'u'", .connected_at = 170});
  // A line that is no JSON, filed under a time far outside the window asked for, still makes the
  // scrub fail.
  write_archive(archive_file_name(40 * 86400), "not json\n");
  const auto failed = hub_->send("DELETE", "/admin/history?from=100&to=200", TOKEN);
  // The database rows are gone by the time the scrub fails, and nothing brings them back. The
  // answer is therefore a 500 that states how many were cleared and asks for a retry.
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, StartsWith("history cleared (1 rows) but the archive scrub FAILED: archive clear failed: "));
  EXPECT_THAT(failed.body, HasSubstr("unparseable JSON line"));
  EXPECT_TRUE(failed.body.ends_with("; RETRY")) << failed.body;
  EXPECT_TRUE(failed.plain_text());
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(log.has(R"("event":"history_clear_archive_failed","reason":")")) << log.text();
}

// Leaves the history option at its default, which is a hub without a session database.
TEST(AdminHistoryOff, NoStore) {
  AdminHubOptions o;
  o.config.admin_token = TOKEN;
  o.config.forget_token = "fgt";
  AdminHub hub(std::move(o));
  LogCapture log;
  // The disabled answer comes before the filter is examined: with a store, a malformed transport
  // label gets a 400.
  EXPECT_EQ(hub.get("/admin/history?transport=BAD", TOKEN).body, R"({"enabled":false,"rows":[]})");
  const auto clear = hub.send("DELETE", "/admin/history?from=1&to=2", TOKEN);
  EXPECT_EQ(clear.status, 500);
  EXPECT_EQ(clear.body, "history is disabled; nothing to clear");
  EXPECT_TRUE(log.has(R"("event":"history_clear_failed","reason":"history is disabled; nothing to clear")"));

  // The erasure scrubs live sessions before it finds there is no database.
  LiveSession s;
  s.id = 1;
  s.ip = "192.0.2.1";
  s.plan = "free";
  s.user_sub = "u";
  insert_live_session(*hub.state, s);
  const auto forget = hub.send("POST", "/admin/forget", "fgt", R"({"user_sub":"u"})", "Content-Type: application/json\r\n");
  EXPECT_EQ(forget.status, 500);
  EXPECT_EQ(forget.body, "history is disabled; nothing to erase");
  // The subject is gone from the live session although the request as a whole answered 500.
  EXPECT_FALSE(find_live_session(*hub.state, 1)->user_sub);
  EXPECT_TRUE(log.has(R"("event":"forget_failed","reason":"history is disabled; nothing to erase")"));
}

class AdminForget : public AdminHistory {
 protected:
  // The default token is the one the tests pass to start() as forget token, so a call without a
  // token argument is authorized in those tests.
  Answer forget(const std::string& body, const std::string& token = "fgt") {
    return hub_->send("POST", "/admin/forget", token, body, "Content-Type: application/json\r\n");
  }
};

TEST_F(AdminForget, RefusalsBeforeAnyWork) {
  // With no forget token configured the route is closed to everybody, and the admin token does not
  // open it.
  start({}, std::nullopt, std::nullopt);
  EXPECT_EQ(forget(R"({"user_sub":"u"})", TOKEN).body, "admin: erasure disabled");
  EXPECT_EQ(forget(R"({"user_sub":"u"})", TOKEN).status, 401);
  hub_.reset();
  start({}, std::nullopt, "fgt");
  // Even with erasure enabled, the admin token is no substitute for the forget token.
  EXPECT_EQ(forget(R"({"user_sub":"u"})", TOKEN).body, "admin: unauthorized");
  // The token before the body: a caller without it learns nothing of what the route takes.
  const struct {
    const char* token;
    const char* body;
    const char* content_type;
  } unauthorized[] = {{"", R"({"user_sub":"u"})", "text/plain"},
                      {"", "{not json", "application/json"},
                      {"", "[]", "application/json"},
                      {TOKEN, "{not json", "application/json"}};
  for (const auto& c : unauthorized) {
    const auto a = hub_->send("POST", "/admin/forget", c.token, c.body, fmt::format("Content-Type: {}\r\n", c.content_type));
    EXPECT_EQ(a.status, 401) << c.body;
    EXPECT_EQ(a.body, "admin: unauthorized") << c.body;
  }
  // From here on the token is right and the refusals follow the stages of reading a body: 415 for
  // the content type, 400 for broken JSON or a blank subject, 422 for JSON of the wrong shape.
  const auto no_json = hub_->send("POST", "/admin/forget", "fgt", R"({"user_sub":"u"})", "Content-Type: text/plain\r\n");
  EXPECT_EQ(no_json.status, 415);
  EXPECT_EQ(no_json.body, "Expected request with `Content-Type: application/json`");
  const auto not_json = forget("{not json");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_THAT(not_json.body, StartsWith("Failed to parse the request body as JSON"));
  // The raw string passes \t on as a JSON escape, so the subject is blank, tab, blank and trims to
  // nothing.
  const auto blank = forget(R"({"user_sub":" \t "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "admin: user_sub is required");
  // In turn: no user_sub, a hard that is no boolean, a user_sub that is no string, and a body that
  // is no object.
  for (const char* bad : {R"({"hard":true})", R"({"user_sub":"u","hard":"yes"})", R"({"user_sub":5})", "[]"}) {
    const auto a = forget(bad);
    EXPECT_EQ(a.status, 422) << bad;
    EXPECT_THAT(a.body, StartsWith("Failed to deserialize the JSON body into the target type")) << bad;
  }
}

TEST_F(AdminForget, SoftThenHardWithArchivesAndLiveSessions) {
  start({{"QUARN_LOG_ARCHIVE_DIR", archive_folder()}}, std::nullopt, "fgt");
  LogCapture log;
  // Five columns, matched in order by the values of each row below. The soft erasure clears all of
  // them except country.
  const std::string personal = ",username,ip,city,rungs,country";
  insert({.user_sub = "'u'", .connected_at = 1, .extra_cols = personal,
          .extra_vals = ",'ann','192.0.2.1','Köln','[]','DE'"});
  insert({.user_sub = "'u'", .connected_at = 2, .extra_cols = personal, .extra_vals = ",'ann','192.0.2.1','Köln','[]','DE'"});
  insert({.user_sub = "'other'", .connected_at = 3, .extra_cols = personal,
          .extra_vals = ",'bob','192.0.2.2','Bonn','[]','DE'"});
  const std::string name = archive_file_name(5);
  write_archive(name, "{\"connected_at\":5,\"user_sub\":\"u\",\"username\":\"ann\",\"ip\":\"x\",\"plan\":\"max\"}\n"
                      "{\"connected_at\":6,\"user_sub\":\"other\"}\n");
  // Two live sessions of the same user, so that clearing just the first one found would be
  // noticed.
  for (std::uint64_t id : {1u, 2u}) {
    LiveSession s;
    s.id = id;
    s.ip = "192.0.2.1";
    s.plan = "basic";
    s.country = "DE";
    s.city = "Köln";
    s.user_sub = "u";
    s.username = "ann";
    insert_live_session(*hub_->state, s);
  }

  // The subject is trimmed, and a null hard counts as false.
  const auto soft = forget(R"({"user_sub":" u ","hard":null})");
  EXPECT_EQ(soft.status, 200) << soft.body;
  // erased is 2 history rows plus 1 archive line. The two live sessions are reported apart and are
  // not part of the sum.
  EXPECT_EQ(soft.body, R"({"archive_rows":1,"erased":3,"hard":false,"history_rows":2,"live_scrubbed":2})");
  // A soft erasure keeps the rows and empties the columns that identify the person, so country
  // survives.
  EXPECT_EQ(count("user_sub IS NULL AND username IS NULL AND ip IS NULL AND city IS NULL AND rungs IS NULL "
                  "AND country = 'DE'"),
            2);
  EXPECT_EQ(count("user_sub = 'other' AND username = 'bob'"), 1);
  // The changed line now has null for city and rungs, which it did not contain before, and its
  // keys are in alphabetical order. The line of the other user is unchanged.
  EXPECT_EQ(archive_text(name),
            "{\"city\":null,\"connected_at\":5,\"ip\":null,\"plan\":\"max\",\"rungs\":null,\"user_sub\":null,"
            "\"username\":null}\n{\"connected_at\":6,\"user_sub\":\"other\"}\n");
  for (std::uint64_t id : {1u, 2u}) {
    const auto s = find_live_session(*hub_->state, id);
    ASSERT_TRUE(s);
    // The address becomes an empty string, while the subject, name and city lose their values
    // altogether.
    EXPECT_EQ(s->ip, "");
    EXPECT_EQ(s->plan, "basic");
    EXPECT_EQ(s->country, "DE");
    EXPECT_FALSE(s->user_sub || s->username || s->city);
  }
  EXPECT_TRUE(log.has(R"("event":"forget","rows":2,"archive_rows":1,"live":2,"hard":false})")) << log.text();

  // The soft pass already cleared the subject, so a hard one finds nothing of it.
  EXPECT_EQ(forget(R"({"user_sub":"u","hard":true})").body,
            R"({"archive_rows":0,"erased":0,"hard":true,"history_rows":0,"live_scrubbed":0})");
  // An unknown key in the body is ignored. The hard form removes the history row and the archive
  // line outright, which makes 1 + 1 = 2.
  const auto hard = forget(R"({"user_sub":"other","hard":true,"extra":1})");
  EXPECT_EQ(hard.body, R"({"archive_rows":1,"erased":2,"hard":true,"history_rows":1,"live_scrubbed":0})");
  // What remains are the two rows that the soft erasure stripped.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(archive_text(name).find("other"), std::string::npos);
  // Repeating an erasure succeeds with zeros, so a caller can send it again after an uncertain
  // answer.
  EXPECT_EQ(forget(R"({"user_sub":"other","hard":true})").body,
            R"({"archive_rows":0,"erased":0,"hard":true,"history_rows":0,"live_scrubbed":0})");
}

TEST_F(AdminForget, UnreadableArchiveAsksForARetry) {
  start({{"QUARN_LOG_ARCHIVE_DIR", archive_folder()}}, std::nullopt, "fgt");
  insert({.user_sub = "'u'", .connected_at = 1});
  // The first line is a valid match and the second is broken; one unreadable line is enough to
  // fail the scrub.
  write_archive(archive_file_name(1), "{\"user_sub\":\"u\"}\n{broken\n");
  const auto a = forget(R"({"user_sub":"u","hard":true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body, StartsWith("history erased (1 rows) but the archive scrub FAILED: archive erase failed: "));
  EXPECT_TRUE(a.body.ends_with("; RETRY")) << a.body;
  // As with the window deletion, the database part stays done when the archive part fails.
  EXPECT_EQ(count(), 0);
}

TEST_F(AdminHistory, UsageKeysPlansAndTokens) {
  start({}, "use");
  // The older row has a name and a version but no platform, the newer one the reverse. The report
  // must therefore pick each field from the newest row that has it.
  insert({.user_sub = "'u'", .connected_at = 10, .plan = "'basic'", .bytes = "9223372036854775807",
          .extra_cols = ",username,app_version", .extra_vals = ",'ann','0.27.0'"});
  insert({.user_sub = "'u'", .connected_at = 20, .plan = "'premium'", .bytes = "5",
          .extra_cols = ",platform", .extra_vals = ",'linux'"});
  const auto admin = get_json("/admin/usage?sub=u");
  const auto& a = *admin.as_object();
  // The admin token gets 14 fields; the usage token below gets 11 and no username.
  EXPECT_EQ(a.size(), 14u);
  // The plan comes from the newer session.
  EXPECT_EQ(*a.find("plan")->as_string(), "premium");
  EXPECT_EQ(*a.find("per_transfer_cap")->as_uint(), 0u);
  // The largest signed 64-bit value plus 5 is held at that value.
  EXPECT_EQ(*a.find("p2p_bytes")->as_uint(), 9223372036854775807u);
  EXPECT_EQ(*a.find("sessions")->as_uint(), 2u);
  EXPECT_EQ(*a.find("last_seen")->as_uint(), 20u);
  EXPECT_EQ(*a.find("username")->as_string(), "ann");
  EXPECT_EQ(*a.find("app_version")->as_string(), "0.27.0");
  EXPECT_EQ(*a.find("platform")->as_string(), "linux");
  EXPECT_EQ(*a.find("found")->as_bool(), true);
  EXPECT_EQ(*a.find("history_enabled")->as_bool(), true);
  EXPECT_EQ(*a.find("cloud_enabled")->as_bool(), false);
  EXPECT_TRUE(a.find("cloud")->is_null());
  EXPECT_EQ(*a.find("month")->as_string(), traffic_month());

  // The same query with the usage token, which opens this route but shows less.
  const auto usage = get_json("/admin/usage?sub=u", "use");
  EXPECT_EQ(usage.as_object()->size(), 11u);
  EXPECT_FALSE(usage.as_object()->contains("username"));

  struct Case {
    const char* query;
    const char* plan;
    std::uint64_t cap;
  };
  // The plan parameter overrides the stored plan. " Premium " is trimmed and echoed with its
  // capital, yet gets the cap of premium, so the lookup ignores case. An unknown plan such as gold
  // gets the cap of free. A blank value falls back to the newest session's plan, and a subject
  // without sessions counts as free.
  for (const auto& c : {Case{"?sub=u&plan=%20Premium%20", "Premium", 0}, Case{"?sub=u&plan=gold", "gold", 524288000},
                        Case{"?sub=u&plan=%20%20", "premium", 0}, Case{"?sub=nobody", "free", 524288000},
                        Case{"?sub=", "free", 524288000}}) {
    const auto v = get_json(std::string("/admin/usage") + c.query);
    EXPECT_EQ(*v.as_object()->find("plan")->as_string(), c.plan) << c.query;
    EXPECT_EQ(*v.as_object()->find("per_transfer_cap")->as_uint(), c.cap) << c.query;
  }
  // A subject nobody has seen still gets a full report, marked found: false, with zeros and nulls.
  const auto nobody = get_json("/admin/usage?sub=nobody");
  EXPECT_EQ(json::to_string(nobody),
            R"({"app_version":null,"cloud":null,"cloud_enabled":false,"found":false,"history_enabled":true,)"
            R"("last_seen":null,"month":")" + traffic_month() +
                R"(","p2p_bytes":0,"per_transfer_cap":524288000,"plan":"free","platform":null,"sessions":0,)"
                R"("sub":"nobody","username":null})");
  // A wrong token is refused, and the usage token does not reach the other admin reports.
  EXPECT_EQ(hub_->get("/admin/usage?sub=u", "wrong").status, 401);
  EXPECT_EQ(hub_->get("/admin/users", "use").status, 401);
  EXPECT_EQ(hub_->get("/admin/stats", "use").status, 401);
}

// When both tokens have the same text the caller is given the wider answer, recognizable by its 14
// fields.
TEST_F(AdminHistory, EqualTokensCountAsAdmin) {
  start({}, TOKEN);
  EXPECT_EQ(get_json("/admin/usage?sub=x").as_object()->size(), 14u);
}

// The reads that need the database, each of which answered 200 with empty data during an outage.
const char* const HISTORY_READS[] = {"/admin/history", "/admin/history?group_by=plan", "/admin/usage?sub=a",
                                     "/admin/users"};

// The health check takes no token and stays 200 with the body "ok" while the database is away;
// only its header tells of the outage.
void expect_unavailable(AdminHub& hub) {
  for (const char* target : HISTORY_READS) {
    const auto a = hub.get(target, TOKEN);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, "history database unavailable") << target;
    EXPECT_TRUE(a.plain_text()) << target;
  }
  const auto health = hub.get("/admin/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_THAT(health.head, HasSubstr("x-history-db: unavailable"));
}

TEST(AdminHistoryDown, NoServerAtTheAddressAnswers503) {
  // Nothing is expected to listen on this port, so connecting fails at once. Opening the store
  // still yields one the hub can start with, and the outage shows only in the answers and in the
  // console line checked at the end.
  const auto port = quarn::testing::free_tcp_port();
  AdminHubOptions o;
  o.config.admin_token = TOKEN;
  test::Lines lines;
  o.history = open_history_store("postgresql://quarn@127.0.0.1:" + std::to_string(port) + "/none", lines.console());
  AdminHub hub(std::move(o));
  expect_unavailable(hub);
  EXPECT_THAT(lines.get(), HasSubstr("quarn-signal: db: history database unavailable: pg pool: "));
}

// The same hub and store are used throughout, so this shows that service resumes by itself once
// the database is back, without a restart of the hub.
TEST_F(AdminHistory, StoppedDatabaseAnswers503UntilItReturns) {
  start();
  // The row gives the reads something to find again after the restart; an empty list would not
  // tell recovery from an outage.
  insert({.user_sub = "'a'", .connected_at = 10});
  EXPECT_EQ(listed(""), std::vector<std::int64_t>{10});
  EXPECT_THAT(hub_->get("/admin/healthz").head, HasSubstr("x-history-db: ok"));

  ASSERT_TRUE(cluster_->stop());
  expect_unavailable(*hub_);

  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  EXPECT_EQ(listed(""), std::vector<std::int64_t>{10});
  EXPECT_EQ(*get_json("/admin/usage?sub=a").as_object()->find("found")->as_bool(), true);
  EXPECT_EQ(get_json("/admin/users").as_object()->find("users")->as_array()->size(), 1u);
  EXPECT_THAT(hub_->get("/admin/healthz").head, HasSubstr("x-history-db: ok"));
}

TEST_F(AdminHistory, UsersNewestTwoThousandSortedBySubject) {
  start();
  // Padding to four digits makes the text order of the subjects equal their number order, and the
  // time of each row is its number.
  query("INSERT INTO sessions (user_sub, connected_at, plan) "
        "SELECT 's' || lpad(g::text, 4, '0'), g, 'basic' FROM generate_series(1, 2001) AS g");
  // The newest row of all, but without a subject, so it must not appear as a user.
  insert({.user_sub = "NULL", .connected_at = 5000});
  insert({.user_sub = "''", .connected_at = 4000, .extra_cols = ",username", .extra_vals = ",'empty'"});
  const auto v = get_json("/admin/users");
  const auto& o = *v.as_object();
  EXPECT_EQ(*o.find("history_enabled")->as_bool(), true);
  EXPECT_EQ(*o.find("cloud_enabled")->as_bool(), false);
  const auto& users = *o.find("users")->as_array();
  // There are 2002 subjects, the 2001 generated ones and the empty one, and the list is held at
  // 2000. The newest are chosen first and then sorted by subject: the empty one plus s0003 to
  // s2001 makes 1 + 1999.
  ASSERT_EQ(users.size(), 2000u);
  // The empty subject is the newest and sorts first; s0001 and s0002 are the oldest two and drop out.
  EXPECT_EQ(json::to_string(users[0]),
            R"({"app_version":null,"cloud":null,"last_seen":4000,"p2p_bytes":0,"per_transfer_cap":524288000,)"
            R"("plan":"free","platform":null,"sessions":1,"sub":"","username":"empty"})");
  EXPECT_EQ(*users[1].as_object()->find("sub")->as_string(), "s0003");
  // The generated rows have the plan basic, whose cap is reported as 0, in contrast to the free
  // plan of the first entry.
  EXPECT_EQ(*users[1].as_object()->find("per_transfer_cap")->as_uint(), 0u);
  EXPECT_EQ(*users.back().as_object()->find("sub")->as_string(), "s2001");
}

}  // namespace
}  // namespace quarn::hub
