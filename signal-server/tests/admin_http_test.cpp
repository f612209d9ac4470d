// The admin routes over HTTP without a database: the gate on every route, health, query decoding
// before the gate, the version-policy override, statistics and live sessions, and /geo behind the
// sign-in gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/version.hpp"
#include "signal-server/base/geoip.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/signalling/session.hpp"
#include "signal-server/tests/admin_fixture.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "tests/support/mmdb.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub {
namespace {

using namespace quarn::hub::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets only the three tokens and leaves every other option at its default. A token left out stays
// nullopt, which means not configured, so a test can tell which token opened a route.
AdminHubOptions with_tokens(std::optional<std::string> admin, std::optional<std::string> usage = std::nullopt,
                            std::optional<std::string> forget = std::nullopt) {
  AdminHubOptions o;
  o.config.admin_token = std::move(admin);
  o.config.usage_token = std::move(usage);
  o.config.forget_token = std::move(forget);
  return o;
}

// Each path here has to answer 200 to a bare GET with the right token, because the first test
// asserts success as well as refusal. A route with a required parameter does not fit: /admin/usage
// without sub is a 400 even when the token is right.
const char* const GATED[] = {"/admin/stats", "/admin/sessions", "/admin/users", "/admin/history",
                             "/admin/version-policy"};

TEST(AdminGate, RefusesEverythingButTheExactToken) {
  AdminHub hub(with_tokens("tok"));
  for (const char* path : GATED) {
    // Each entry misses in one way: no header, one character too many, one too few, same length
    // with a different last character, an upper-case scheme, an empty token, and the right token
    // under another scheme.
    for (const std::string headers :
         {"", "Authorization: Bearer tok!\r\n", "Authorization: Bearer to\r\n", "Authorization: Bearer toX\r\n",
          "Authorization: BEARER tok\r\n", "Authorization: Bearer \r\n", "Authorization: Basic tok\r\n"}) {
      const auto a = hub.send("GET", path, "", "", headers);
      EXPECT_EQ(a.status, 401) << path << " " << headers;
      EXPECT_EQ(a.body, "admin: unauthorized");
      EXPECT_TRUE(a.plain_text()) << a.head;
    }
    // The lower-case spelling of the scheme passes while BEARER is refused above, so the scheme
    // comparison is not a general case-insensitive one.
    const auto ok = hub.send("GET", path, "", "", "Authorization: bearer tok\r\n");
    EXPECT_EQ(ok.status, 200) << path << " " << ok.body;
    EXPECT_TRUE(ok.json()) << ok.head;
  }
}

TEST(AdminGate, NoTokenOrABlankOneRefusesEveryone) {
  HubConfig config;
  // The lookup is a lambda, so the process environment plays no part. Only the admin token is
  // present, and its value is nothing but blanks.
  read_hub_env([](const std::string& n) -> std::optional<std::string> {
    if (n == "QUARN_ADMIN_TOKEN") return "  \t ";
    return std::nullopt;
  }, config, Console{[](std::string_view) {}, [](std::string_view) {}});
  // Blanks must be read as no token at all. The check is fatal because the refusals below would
  // mean something else if a token had been stored.
  ASSERT_FALSE(config.admin_token);
  AdminHubOptions o;
  o.config = config;
  AdminHub hub(std::move(o));
  for (const char* path : GATED) {
    // The configured blank value is itself one of the tokens tried, so a gate that kept and
    // compared the raw string would be caught here.
    for (const char* token : {"", "  \t ", "x"}) EXPECT_EQ(hub.get(path, token).status, 401) << path;
  }
  // The writing methods are checked separately because GATED is only walked with GET. The DELETE
  // carries a complete range, so its 401 cannot be mistaken for a complaint about parameters.
  EXPECT_EQ(hub.send("PUT", "/admin/version-policy", "x", "{}").status, 401);
  EXPECT_EQ(hub.send("DELETE", "/admin/version-policy", "x").status, 401);
  EXPECT_EQ(hub.send("DELETE", "/admin/history?from=1&to=2", "x").status, 401);
  // Health answers anyone.
  const auto health = hub.get("/admin/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_TRUE(health.plain_text());
}

// Every target is sent twice. Without the token the answer is the bare 401, which gives nothing
// away about the query; with it the same target gets a 400 naming the parameter at fault.
TEST(AdminGate, TokenBeforeTheQueryThenRefusalsNameTheParameter) {
  AdminHub hub(with_tokens("tok"));
  constexpr const char* SECONDS = ": expected Unix seconds (a whole number such as 1767225600)";
  const std::string ROWS = "limit: expected a number of rows (a whole number from 0)";
  const std::string DECODE = "Failed to deserialize query string: ";
  struct Case {
    const char* method;
    const char* target;
    std::string reason;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it must be
  // refused rather than wrap to a negative time. An empty limit is an error too, not the same as
  // leaving it out.
  for (const auto& c : {Case{"GET", "/admin/history?user=a&user=b", DECODE + "duplicate field `user`"},
                        Case{"GET", "/admin/history?limit=-1", ROWS},
                        Case{"GET", "/admin/history?limit=", ROWS},
                        Case{"GET", "/admin/history?from=9223372036854775808", std::string("from") + SECONDS},
                        Case{"GET", "/admin/history?to=yesterday", std::string("to") + SECONDS},
                        Case{"GET", "/admin/usage", DECODE + "missing field `sub`"},
                        Case{"GET", "/admin/usage?sub=a&sub=b", DECODE + "duplicate field `sub`"},
                        Case{"GET", "/admin/usage?sub=a&plan=x&plan=y", DECODE + "duplicate field `plan`"},
                        Case{"DELETE", "/admin/history?from=1&from=2", DECODE + "duplicate field `from`"},
                        Case{"DELETE", "/admin/history?from=1&to=2.5", std::string("to") + SECONDS}}) {
    const auto anonymous = hub.send(c.method, c.target);
    EXPECT_EQ(anonymous.status, 401) << c.target;
    EXPECT_EQ(anonymous.body, "admin: unauthorized") << c.target;
    // The admin token also gets past the gate for /admin/usage and for DELETE on the history,
    // although the usage and forget tokens are unset here; otherwise these rows would end in 401.
    const auto a = hub.send(c.method, c.target, "tok");
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.body, c.reason) << c.target;
    EXPECT_TRUE(a.plain_text());
  }
}

TEST(AdminVersionPolicy, ViewPutGuardForceAndDelete) {
  auto o = with_tokens("tok");
  // The configured policy is the base that an override replaces and that DELETE brings back. Its
  // latestApp also feeds the guard on blockedApps below.
  o.config.version_policy = parse_version_policy(R"({"latestApp":"9.9.9","rejectUnversioned":true})").value();
  AdminHub hub(std::move(o));
  LogCapture log;
  const std::string base_view = R"({"effective":{"latestApp":"9.9.9","rejectUnversioned":true},"overridden":false})";
  EXPECT_EQ(hub.get("/admin/version-policy", "tok").body, base_view);

  const std::string own = std::string(R"({"blockedApps":[")") + APP_VERSION + R"("]})";
  const std::string guard_text = std::string("blockedApps contains this server's own release (") + APP_VERSION +
                                 ") or the policy's latestApp (9.9.9) \u2014 almost certainly a typo for the broken "
                                 "version. Repeat with ?force=1 if intended.";
  // Only the value 1 counts as force, so true and an empty value do not. When force is repeated
  // the last one decides: 1 followed by yes is refused. The history route differs, as a repeated
  // parameter there is an error.
  for (const char* target : {"/admin/version-policy", "/admin/version-policy?force=true",
                             "/admin/version-policy?force=", "/admin/version-policy?force=1&force=yes"}) {
    const auto refused = hub.send("PUT", target, "tok", own);
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_EQ(refused.body, guard_text) << target;
    EXPECT_TRUE(refused.plain_text());
  }
  // The base policy's latestApp is guarded when the new policy names none.
  const auto latest = hub.send("PUT", "/admin/version-policy", "tok", R"({"blockedApps":["1.0.0","9.9.9"]})");
  EXPECT_EQ(latest.status, 400);
  EXPECT_THAT(latest.body, HasSubstr("latestApp (9.9.9)"));
  // A refused PUT must leave both the policy in force and the log untouched.
  EXPECT_EQ(hub.get("/admin/version-policy", "tok").body, base_view);
  EXPECT_FALSE(log.has("version_policy_override"));

  // The reverse order of the repeated parameter: no followed by 1 ends in 1 and goes through.
  const auto forced = hub.send("PUT", "/admin/version-policy?force=no&force=1", "tok", own);
  EXPECT_EQ(forced.status, 200) << forced.body;
  // An override replaces the base as a whole and is not merged with it. latestApp disappears, and
  // rejectUnversioned falls back to false although the base had it true.
  const std::string forced_view =
      std::string(R"({"effective":{"blockedApps":[")") + APP_VERSION + R"("],"rejectUnversioned":false},"overridden":true})";
  EXPECT_EQ(forced.body, forced_view);
  EXPECT_TRUE(log.has(R"("event":"version_policy_override","body":)")) << log.text();
  // Looks past the HTTP view at the policy held in the hub's state, which must have changed too.
  EXPECT_EQ(hub.state->version_policy.effective_policy()->blocked_apps, std::vector<std::string>{APP_VERSION});

  // Refused bodies leave the override alone.
  const auto empty = hub.send("PUT", "/admin/version-policy", "tok", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(empty.body, StartsWith("QUARN_VERSION_POLICY: bad JSON: "));
  // The token is empty here, yet the answer is 400 and not 401: the body's UTF-8 is checked ahead
  // of the token. The next request has a valid body and a wrong token, and does get the 401.
  const auto bad_utf8 = hub.send("PUT", "/admin/version-policy", "", "\"\xff\"");
  EXPECT_EQ(bad_utf8.status, 400);
  EXPECT_EQ(bad_utf8.body, "Request body didn't contain valid UTF-8");
  EXPECT_EQ(hub.send("PUT", "/admin/version-policy", "wrong", R"({"notice":"x"})").status, 401);
  EXPECT_EQ(hub.get("/admin/version-policy", "tok").body, forced_view);

  // A policy without blockedApps goes in whatever else is in force.
  EXPECT_EQ(hub.send("PUT", "/admin/version-policy", "tok", R"({"rejectUnversioned":false})").body,
            R"({"effective":{"rejectUnversioned":false},"overridden":true})");

  for (int i = 0; i < 2; ++i) {  // also with nothing left to remove
    const auto cleared = hub.send("DELETE", "/admin/version-policy", "tok");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, base_view);
  }
  const auto text = log.text();
  std::size_t count = 0;
  // Stepping on by one character from each hit finds the next one. The total of 2 shows that a
  // DELETE with no override in place is logged as well.
  for (auto at = text.find(R"("event":"version_policy_override_cleared")"); at != std::string::npos;
       at = text.find(R"("event":"version_policy_override_cleared")", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << text;
}

// With no policy configured there is no latestApp to compare with, so the hub's own release is the
// newest one known. The test relies on APP_VERSION being below 99.0.0.
TEST(AdminVersionPolicy, MinimumAboveEveryKnownReleaseNeedsForce) {
  AdminHub hub(with_tokens("tok"));
  const auto refused = hub.send("PUT", "/admin/version-policy", "tok", R"({"minApp":"99.0.0"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, std::string("minApp 99.0.0 is above the newest known release (") + APP_VERSION +
                              ") \u2014 every client would be refused. Repeat with ?force=1 if intended.");
  EXPECT_EQ(hub.get("/admin/version-policy", "tok").body, R"({"effective":null,"overridden":false})");
  const auto forced = hub.send("PUT", "/admin/version-policy?force=1", "tok", R"({"minApp":"99.0.0"})");
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.body, R"({"effective":{"minApp":"99.0.0","rejectUnversioned":false},"overridden":true})");
}

TEST(AdminVersionPolicy, NoPolicyAtAll) {
  AdminHub hub(with_tokens("tok"));
  EXPECT_EQ(hub.get("/admin/version-policy", "tok").body, R"({"effective":null,"overridden":false})");
  // Without any latest release only the own release is guarded.
  EXPECT_EQ(hub.send("PUT", "/admin/version-policy", "tok", R"({"blockedApps":["1.0.0"]})").status, 200);
}

TEST(AdminLive, StatsAndSessionsReadTheTable) {
  AdminHub hub(with_tokens("tok"));
  for (std::uint64_t id : {1u, 2u}) {
    LiveSession s;
    s.id = id;
    // Session 1 gets 99 and session 2 gets 98, so the session inserted last has the earlier
    // connection time. It is expected as the first row, which rules out plain insertion order and
    // ascending ids.
    s.connected_at = 100 - static_cast<std::int64_t>(id);
    s.last_seen = s.connected_at;
    s.ip = "192.0.2.1";
    s.plan = "free";
    s.code = "room";
    insert_live_session(*hub.state, s);
  }
  const auto sessions = hub.get("/admin/sessions", "tok");
  ASSERT_EQ(sessions.status, 200);
  const auto body = json::parse(sessions.body).value();
  const auto& rows = *body.as_object()->find("sessions")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].as_object()->find("id")->as_uint(), 2u);
  // Both sessions share the code "room", so their code_id must be equal: eight lower-case hex
  // digits that let rows of one code be matched up.
  const auto* code_id = rows[0].as_object()->find("code_id")->as_string();
  ASSERT_EQ(code_id->size(), 8u);
  EXPECT_EQ(*rows[1].as_object()->find("code_id")->as_string(), *code_id);
  EXPECT_EQ(code_id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THAT(hub.get("/admin/stats", "tok").body, StartsWith(R"({"active":2,)"));
}

// The clock and the key server are fixture members because the auth state keeps using them: it is
// given a pointer to the clock and the server's URL. Hubs are locals of the test body and so are
// destroyed first.
class Geo : public ::testing::Test {
 protected:
  AuthState auth(bool required) {
    return std::move(
        *make_auth_state(AuthConfig{required, ISSUER, jwks_.url(), AUDIENCE}, AuthOptions{JWKS_FETCH_TIMEOUT, &clock_}));
  }
  // Expiry is set 600 seconds ahead on the same clock that the auth state is given, so validity
  // does not hang on the machine's time. The doubled braces are fmt's escape for literal ones.
  std::string token() {
    return jwks_.k1.token(header("RS256", "k1"), fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"u1"}})",
                                                            ISSUER, AUDIENCE, clock_.unix_now() + 600));
  }
  ManualClock clock_;
  JwksServer jwks_;
};

TEST_F(Geo, GateBeforeTheParameterThenStrictAddresses) {
  AdminHubOptions o;
  o.auth = auth(true);
  AdminHub hub(std::move(o));
  // The address is missing too, so a 401 instead of a 400 shows that the gate runs first. Its body
  // is JSON, unlike the plain text of the admin gate.
  const auto no_token = hub.get("/geo");
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, R"({"error":"missing bearer token"})");
  EXPECT_TRUE(no_token.json());
  EXPECT_EQ(hub.get("/geo?ip=192.0.2.1", "junk").status, 401);

  const auto t = token();
  struct Good {
    const char* query;
    const char* ip;
  };
  // The reply carries the address in normalised form, so 2001:DB8::0:1 comes back as 2001:db8::1.
  // The last ip wins over an earlier bad one, other parameters are ignored, and %3A%3A1 is
  // percent-decoded to ::1.
  for (const auto& g : {Good{"ip=2001:DB8::0:1", "2001:db8::1"}, Good{"ip=::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                        Good{"ip=198.51.100.7", "198.51.100.7"}, Good{"ip=bad&ip=192.0.2.9", "192.0.2.9"},
                        Good{"other=1&ip=%3A%3A1", "::1"}}) {
    const auto a = hub.get(std::string("/geo?") + g.query, t);
    EXPECT_EQ(a.status, 200) << g.query << " " << a.body;
    // Having no database is not an error: the lookup still answers 200, with configured false and
    // null places.
    EXPECT_EQ(a.body, std::string(R"({"city":null,"configured":false,"country":null,"ip":")") + g.ip + "\"}");
  }
  // Ports, brackets, leading blanks, leading zeros, zone suffixes and host names are all refused.
  // The %00x entry decodes to a valid address followed by a NUL, which a parser working on C
  // strings would cut short and accept.
  for (const char* bad : {"", "ip=", "ip=192.0.2.1:443", "ip=%5B2001:db8::1%5D", "ip=%20192.0.2.1", "ip=192.0.2.01",
                          "ip=192.0.2.1%00x", "ip=fe80::1%25eth0", "ip=192.0.2.9&ip=bad", "ip=localhost"}) {
    const auto a = hub.get(std::string("/geo?") + bad, t);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "bad or missing ip") << bad;
    EXPECT_TRUE(a.plain_text());
  }
}

TEST_F(Geo, DatabaseAnswersAndOpenHubRefuses) {
  quarn::testing::TempDir dir("quarn-geo");
  const std::string path = dir.path() + "/city.mmdb";
  ASSERT_TRUE(quarn::testing::write_city_mmdb(path, {{"203.0.113.0/24", "NZ", "Wellington"}}));
  AdminHubOptions o;
  o.auth = auth(true);
  o.geo = GeoIp::open(path).value();
  AdminHub hub(std::move(o));
  const auto t = token();
  EXPECT_EQ(hub.get("/geo?ip=203.0.113.5", t).body,
            R"({"city":"Wellington","configured":true,"country":"NZ","ip":"203.0.113.5"})");
  // This address lies outside the single /24 in the database, so the places are null while
  // configured stays true. That flag tells an unknown address from a hub with no database.
  EXPECT_EQ(hub.get("/geo?ip=198.51.100.1", t).body,
            R"({"city":null,"configured":true,"country":null,"ip":"198.51.100.1"})");

  // This hub has no database either, but the test above shows that alone still gives 200. The 503
  // therefore comes from auth not being required, and a token does not change it.
  AdminHubOptions open;
  open.auth = auth(false);
  AdminHub open_hub(std::move(open));
  const auto refused = open_hub.get("/geo?ip=203.0.113.5", t);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"x({"error":"the address lookup requires the hub to run with auth (QUARN_REQUIRE_AUTH)"})x");
}

}  // namespace
}  // namespace quarn::hub
