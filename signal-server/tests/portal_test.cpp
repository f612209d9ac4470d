// The portal row and its rules: availability, the name of a copy and the notification list as plain
// functions; the lookups and the plan write-through against PostgreSQL on the hub in-process.
#include "signal-server/portal/portal.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/httpd/status.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/portal/portal_routes.hpp"
#include "signal-server/portal/portal_settings.hpp"
#include "signal-server/tests/cloud_fixture.hpp"

namespace quarn::hub::testing {
namespace {

// Stands in for an expiry so far off that any arithmetic on it beyond a plain comparison with the
// current time could overflow.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The body the routes give for a refusal without a reason field. Tests compare it byte for byte,
// so spacing and key order count; json::quote adds the quotation marks and any escapes.
std::string error_body(std::string_view message) { return R"({"error":)" + json::quote(message) + "}"; }

// A lookup's outcome with its refusal as the reply the routes give.
template <class T>
std::expected<T, StringResponse> replied(CloudResult<T> r) {
  // Going through the conversion to a reply lets a test check the status and body a client would
  // get instead of the internal error value.
  if (!r) return std::unexpected(cloud_error_reply(r.error()));
  return std::move(*r);
}
// The sense is the reverse of the template above: a value here means the check refused, and
// nullopt means it passed. A caller that expects success therefore writes EXPECT_FALSE.
std::optional<StringResponse> replied(CloudResult<void> r) {
  if (!r) return cloud_error_reply(r.error());
  return std::nullopt;
}

// The rows that combine states pin the precedence: removed, expired and closed at once answers
// "removed", while expired and closed answers "expired". Expiry is inclusive, so with NOW =
// 1,000,000 a portal expiring at 1,000,000 is refused and one expiring at 1,000,001 is open. An
// expiry of 0 is a real time long past; only nullopt means no expiry.
TEST(PortalRules, AvailabilityIsRemovedThenExpiredThenClosed) {
  constexpr std::int64_t NOW = 1'000'000;
  struct Case {
    const char* what;
    bool revoked;
    std::optional<std::int64_t> expires_at;
    bool enabled;
    std::string body;  // empty: open
  };
  const std::string removed = R"({"error":"this portal was removed","reason":"removed"})";
  const std::string expired = R"({"error":"this portal has expired","reason":"expired"})";
  const std::string closed = R"({"error":"this portal is closed","reason":"closed"})";
  const std::vector<Case> cases = {
      {"open without expiry", false, std::nullopt, true, ""},
      {"expiring one second from now", false, NOW + 1, true, ""},
      {"expiring this second", false, NOW, true, expired},
      {"expired long ago", false, 0, true, expired},
      {"far future", false, I64_MAX, true, ""},
      {"closed", false, std::nullopt, false, closed},
      {"expired and closed", false, NOW - 1, false, expired},
      {"removed, expired and closed", true, NOW - 1, false, removed},
      {"removed but open", true, std::nullopt, true, removed},
  };
  for (const auto& c : cases) {
    PortalRow row;
    row.revoked = c.revoked;
    row.expires_at = c.expires_at;
    row.enabled = c.enabled;
    const auto reply = replied(check_portal_available(row, NOW));
    // An open portal yields no reply, so the loop must move on before the checks below dereference
    // it.
    if (c.body.empty()) {
      EXPECT_FALSE(reply) << c.what;
      continue;
    }
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->result_int(), 410) << c.what;
    EXPECT_EQ(reply->body(), c.body) << c.what;
    EXPECT_EQ((*reply)[http::field::content_type], "application/json") << c.what;
  }
}

// The suffix takes 7 characters, so 93 kept ones bring a copy to 100 at most. The cut comes before
// the trim: 92 letters, a blank and "b" are cut to 93 characters ending in the blank, which then
// goes and leaves 92. An existing " (copy)" gets no special treatment and is followed by a second
// one.
TEST(PortalRules, ACopyKeepsNinetyThreeCharactersWithoutTrailingBlanks) {
  // Two bytes in UTF-8, so the wide name shows that the limit counts characters: 93 of them are
  // kept, which is 186 bytes. A cut at 93 bytes would split a character.
  const std::string e_acute = "\xc3\xa9";
  std::string wide;  // 100 two-byte characters
  for (int i = 0; i < 100; ++i) wide += e_acute;
  std::string wide93;
  for (int i = 0; i < 93; ++i) wide93 += e_acute;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Invoices", "Invoices (copy)"},
      {"Invoices (copy)", "Invoices (copy) (copy)"},
      {std::string(100, 'a'), std::string(93, 'a') + " (copy)"},
      {std::string(92, 'a') + " b" + std::string(6, 'c'), std::string(92, 'a') + " (copy)"},
      {std::string(90, 'a') + "\xe3\x80\x80  x", std::string(90, 'a') + " (copy)"},  // U+3000 is white space
      {wide, wide93 + " (copy)"},
      {"", " (copy)"},
  };
  for (const auto& [name, copy] : cases) EXPECT_EQ(copy_name(name), copy) << name;
}

TEST(PortalRules, RecipientListsAreCheckedDedupedAndJoined) {
  // 49 addresses of 18 characters, one of `last` characters and 49 separators of 2.
  auto joined = [](std::size_t last) {
    std::string text, out;
    for (int i = 0; i < 49; ++i) {
      const std::string a = fmt::format("user{:03}@example.io", i);
      text += a + ";";
      out += a + ", ";
    }
    // "@example.io" is 11 characters, so the filler brings the last address to exactly the length
    // asked for. With 20 the stored list is 49 * 18 + 49 * 2 + 20 = 1000 characters.
    const std::string tail = std::string(last - 11, 'z') + "@example.io";
    return std::pair(text + tail, out + tail);
  };
  const auto [fits, fits_stored] = joined(20);
  // One character more gives a stored list of 1001. The text as typed has one-character separators
  // and is only 49 * 19 + 21 = 952 long, so the refusal shows that the limit applies to the joined
  // result and not to the input.
  const std::string over = joined(21).first;
  ASSERT_EQ(fits_stored.size(), 1000u);
  struct Case {
    std::string text;
    std::string stored;  // when accepted
    std::string refusal;
  };
  // Duplicates are dropped at their later occurrence, so the order of first appearance stays. A
  // list of nothing but separators is accepted as empty. The literal with U+2003 is split in two
  // because the hex escape would otherwise swallow the "c" that follows as another digit.
  const std::vector<Case> cases = {
      {"a@x.io; a@x.io,  B@y.io", "a@x.io, B@y.io", ""},
      {"b@x.io A@x.io a@x.io", "b@x.io, A@x.io, a@x.io", ""},  // letter case counts
      {" ,; \t\n", "", ""},
      {"", "", ""},
      {"a@x.io\xe2\x80\x83" "c@x.io", "a@x.io, c@x.io", ""},  // U+2003 separates too
      {"a@x.io, nobody", "", "invalid recipient e-mail: nobody"},
      {"@x.io", "", "invalid recipient e-mail: @x.io"},
      {fits, fits_stored, ""},
      {over, "", "recipients too long (max 1000 characters)"},
  };
  for (const auto& c : cases) {
    const auto out = normalize_portal_list(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(out) << c.text;
      EXPECT_EQ(*out, c.stored) << c.text;
    } else {
      ASSERT_FALSE(out) << c.text;
      EXPECT_EQ(httpd::error_reply(out.error()).result_int(), 400) << c.text;
      EXPECT_EQ(httpd::error_reply(out.error()).body(), error_body(c.refusal)) << c.text;
    }
  }
}

// A null field and an unknown key both count as not sent, so neither spoils an only-disable patch.
// An empty password, a zero expiresSecs and a requireEmail do count as changes, even beside a
// false switch.
TEST(PortalRules, OnlyAFalseSwitchAloneIsAnOnlyDisablePatch) {
  auto patch = [](std::string_view body) {
    auto v = json::parse(body);
    EXPECT_TRUE(v) << body;
    auto p = read_portal_patch(*v);
    EXPECT_TRUE(p) << body;
    return p ? *p : PortalPatch{};
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"enabled":false})", true},
      {R"({"enabled":false,"name":null,"message":null,"destPath":null,"requireEmail":null,"password":null,)"
       R"("maxPackageBytes":null,"maxDailyBytes":null,"notifyEmails":null,"expiresSecs":null,"other":1})",
       true},
      {R"({"enabled":true})", false},
      {R"({})", false},
      {R"({"enabled":false,"password":""})", false},
      {R"({"enabled":false,"expiresSecs":0})", false},
      {R"({"enabled":false,"requireEmail":true})", false},
  };
  for (const auto& [body, only] : cases) EXPECT_EQ(is_only_disable(patch(body)), only) << body;
}

class PortalLookups : public CloudHubFixture {
 protected:
  // Only the portal routes are served, which is enough to create portals over HTTP; the lookups
  // are then called directly on the hub.
  void start() {
    start_hub({.routes = ServedRows{portal_routes()}});
  }
  // Returns the new portal's token, or an empty string when the reply holds none. Creation also
  // records the caller's plan in cloud_usage, which the tests below build on.
  std::string created(const std::string& sub, const std::string& plan, const std::string& body) {
    const auto a = send("POST", "/storage/portals", bearer(sub, plan), body);
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = json::parse(a.body);
    if (!v || !v->as_object() || !v->as_object()->find("token")) return "";
    return *v->as_object()->find("token")->as_string();
  }
  std::string usage(const std::string& sub) {
    const auto r = sql("SELECT plan || '|' || bytes || '|' || objects || '|' || updated_at FROM cloud_usage "
                       "WHERE user_sub = '" + sub + "'");
    return r.empty() ? "<none>" : r[0][0].as<std::string>();
  }
};

TEST_F(PortalLookups, LoadReturnsEveryStateAsStoredAndTheOwnedLookupOnlyTheCallersLiveOnes) {
  start();
  // The order of the two creations matters: the same owner first calls on basic and then on max,
  // and the plan is kept per owner, so both portals read as Max afterwards.
  const std::string token = created("alice", "basic", R"({"name":"Box","password":"pw","expiresSecs":60})");
  const std::string other = created("alice", "max", R"({"name":"Other"})");
  // Each number is different, so a lookup that mixed up two columns would fail the comparison. The
  // row is also disabled, revoked and expired at once, to show that load_portal filters on none of
  // these.
  sql("UPDATE cloud_portals SET enabled = FALSE, revoked = TRUE, expires_at = 5, day_bytes = 7, day_start = 8, "
      "packages = 9, bytes = 10, created_at = 11 WHERE token = '" + token + "'");

  auto row = replied(on_hub(load_portal(cloud(), token)));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->token, token);
  EXPECT_EQ(row->owner_sub, "alice");
  EXPECT_EQ(row->name, "Box");
  EXPECT_EQ(row->message, "");
  EXPECT_EQ(row->dest_path, "Requests/Box");
  EXPECT_TRUE(row->require_email);
  // An absent salt or hash becomes an empty string, which fails the size check instead of
  // throwing.
  EXPECT_EQ(row->pass_salt.value_or("").size(), 16u);
  EXPECT_EQ(row->pass_hash.value_or("").size(), 32u);
  // The request named no limits, so these are filled in at creation: 10 GiB a package and 20 GiB a
  // day. The destination and the e-mail requirement above were not in the request either.
  EXPECT_EQ(row->max_package_bytes, 10737418240);
  EXPECT_EQ(row->max_daily_bytes, 21474836480);
  EXPECT_EQ((std::vector<std::int64_t>{row->day_bytes, row->day_start, row->packages, row->bytes, row->created_at}),
            (std::vector<std::int64_t>{7, 8, 9, 10, 11}));
  EXPECT_EQ(row->expires_at, 5);
  EXPECT_FALSE(row->enabled);
  EXPECT_TRUE(row->revoked);
  // The later creation recorded the owner's plan of that moment.
  EXPECT_EQ(row->plan, Plan::Max);

  const std::string no_such = error_body("no such portal");
  struct Refused {
    const char* what;
    std::string sub;
    std::string token;
  };
  // All three get the same 404 and body, so a caller can't learn from the reply that someone
  // else's portal exists.
  for (const auto& r : std::vector<Refused>{{"a revoked one", "alice", token},
                                            {"another owner's", "bob", other},
                                            {"an unknown token", "alice", "feedfeed"}}) {
    auto owned = replied(on_hub(load_owned_portal(cloud(), r.sub, r.token)));
    ASSERT_FALSE(owned) << r.what;
    EXPECT_EQ(owned.error().result_int(), 404) << r.what;
    EXPECT_EQ(owned.error().body(), no_such) << r.what;
  }
  // The portal refused to bob loads for its owner, so that refusal came from the ownership check
  // and not from the portal's state.
  EXPECT_TRUE(replied(on_hub(load_owned_portal(cloud(), "alice", other))));
  auto unknown = replied(on_hub(load_portal(cloud(), "feedfeed")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().body(), no_such);

  // The plan as the public routes read it: trimmed and lowered, anything unknown or absent is Free.
  struct PlanCase {
    std::optional<std::string> stored;
    Plan plan;
  };
  for (const auto& c : std::vector<PlanCase>{{" Premium ", Plan::Premium},
                                             {"BASIC", Plan::Basic},
                                             {"gold", Plan::Free},
                                             {std::nullopt, Plan::Free}}) {
    // Clearing the table each round leaves the last case with no usage row at all; the portal must
    // still load, with the plan falling back to Free.
    sql("DELETE FROM cloud_usage");
    if (c.stored) sql("INSERT INTO cloud_usage (user_sub, plan) VALUES ('alice', '" + *c.stored + "')");
    auto read = replied(on_hub(load_portal(cloud(), other)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->plan, c.plan) << c.stored.value_or("<no row>");
  }

  // A failed lookup is a server error with its cause in the log.
  sql("ALTER TABLE cloud_portals RENAME TO cloud_portals_gone");
  // This has to stay the last step, since no portal lookup works once the table is renamed. The
  // client gets a general message, and the cause goes to the log alone.
  auto failed = replied(on_hub(load_portal(cloud(), other)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().result_int(), 500);
  EXPECT_EQ(failed.error().body(), error_body("storage backend error"));
  EXPECT_TRUE(log.has("portal: "));
}

TEST_F(PortalLookups, ThePlanWriteThroughCreatesARowOrChangesOnlyItsPlanAndNeverStopsTheRoute) {
  start();
  created("alice", "premium", R"({"name":"A"})");
  const std::string first = usage("alice");
  // The last field is a time taken at the write, so it is cut off here and only checked to be
  // positive below.
  EXPECT_EQ(first.substr(0, first.rfind('|')), "premium|0|0");
  EXPECT_GT(std::stoll(first.substr(first.rfind('|') + 1)), 0);

  // Recognisable values, so the next write-through can be seen to leave the counters and even
  // updated_at alone: premium|5|6|7 becomes basic|5|6|7.
  sql("UPDATE cloud_usage SET bytes = 5, objects = 6, updated_at = 7 WHERE user_sub = 'alice'");
  auto lease = on_hub(cloud_db(cloud()));
  ASSERT_TRUE(lease);
  sync_usage_plan(**lease, "alice", Plan::Basic);
  EXPECT_EQ(usage("alice"), "basic|5|6|7");
  // Carol has no usage row yet, so this call takes the insert path, with zero counters and a fresh
  // updated_at.
  sync_usage_plan(**lease, "carol", Plan::Max);
  const std::string carol = usage("carol");
  EXPECT_EQ(carol.substr(0, 8), "max|0|0|");
  EXPECT_GT(std::stoll(carol.substr(8)), 0);

  // A usage table that refuses every write: the creation goes through all the same.
  sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no'; END $$");
  // The trigger fires before both inserts and updates, so it blocks the change to alice's existing
  // row as well as the first row for dave.
  sql("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON cloud_usage FOR EACH ROW EXECUTE FUNCTION refuse()");
  sync_usage_plan(**lease, "alice", Plan::Free);
  EXPECT_EQ(usage("alice"), "basic|5|6|7");
  const auto a = send("POST", "/storage/portals", bearer("dave", "max"), R"({"name":"D"})");
  EXPECT_EQ(a.status, 200) << a.body;
  // No usage row but one portal row: the failed plan write neither undid the creation nor changed
  // its reply.
  EXPECT_EQ(usage("dave"), "<none>");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_portals WHERE owner_sub = 'dave'")[0][0].as<int>(), 1);
}

}  // namespace
}  // namespace quarn::hub::testing
