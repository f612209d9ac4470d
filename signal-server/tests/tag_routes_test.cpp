// The tag routes through a real hub: the frame's order of refusals, the caller's own status and
// settings, and the profile key. The handle, contact, offer and message routes have their own
// tests.
#include <future>
#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/tag_fixture.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using namespace quarn::hub::testing;

// One route as the tests call it, with its path parameters already filled in. The flag records
// whether the route takes a JSON body, which tells send() whether to attach one.
struct TagRoute {
  std::string method;
  std::string path;
  bool json_body = false;
};

// Every tag registration with a concrete path.
std::vector<TagRoute> tag_routes() {
  // The list is drawn from the hub's own route table, so a newly registered tag route is tested
  // without being added here.
  std::vector<TagRoute> out;
  for (const auto& m : hub_routes()) {
    if (!m.pattern.starts_with("/tag/")) continue;
    // Replaces each parameter made of lower-case letters with "abc", so a segment "{tag}" becomes
    // "abc". A parameter name with a digit, capital or underscore would not match and would stay
    // in the path as it is.
    std::string path = std::regex_replace(std::string(m.pattern), std::regex("\\{[a-z]+\\}"), "abc");
    out.push_back({std::string(method_name(m.method)), path, m.body == BodyRule::Json});
  }
  return out;
}

// Needs no database: each test builds its hubs with a null pool or one that cannot connect. The
// clock and key server are shared by the hubs and the tokens, so tokens are signed and checked
// against the same time and keys.
class TagFrameOrder : public ::testing::Test {
 protected:
  std::string bearer(const std::string& sub) { return bearer_for(jwks_, clock_, sub); }
  Answer send(TagHub& h, const TagRoute& r, const std::string& authorization) {
    // A body and a query that every route's decoder takes, so the frame's refusals show.
    return h.send(r.method, r.path + "?tag=abc&peer=abc", authorization,
                  r.json_body ? R"({"body":"hi","enabled":true,"files":[["a",1]],"pubkey":"k","tag":"abc","to":"abc"})" : "");
  }
  ManualClock clock_;
  JwksServer jwks_;
};

TEST_F(TagFrameOrder, EveryRouteAsksForSignInThenForTheDatabase) {
  const auto routes = tag_routes();
  // Guards the loop below, which would pass without checking anything if the filter matched no
  // route. The number has to be changed along with the set of tag routes.
  ASSERT_EQ(routes.size(), 22u);
  // Neither hub has a store, and they differ just in whether sign-in is required. Taken together
  // the answers give the order: first whether the hub runs with sign-in, then the caller's token,
  // then the store.
  TagHub open(clock_, jwks_, false, nullptr);
  TagHub no_store(clock_, jwks_, true, nullptr);
  for (const auto& r : routes) {
    const auto a = send(open, r, bearer("ann"));
    EXPECT_EQ(a.status, 503) << r.method << " " << r.path;
    EXPECT_TRUE(a.json()) << r.path;
    EXPECT_EQ(a.body, error_body("quarntag requires the hub to run with auth (QUARN_REQUIRE_AUTH)")) << r.path;
    const auto b = send(no_store, r, bearer("ann"));
    EXPECT_EQ(b.status, 503) << r.method << " " << r.path;
    EXPECT_EQ(b.body, error_body("quarntag is not configured on this server (needs QUARN_PG)")) << r.path;
    // This hub lacks a store as well, yet the answer is about the token, so a caller who has not
    // signed in does not learn whether the database is configured.
    EXPECT_EQ(send(no_store, r, "").body, error_body("missing bearer token")) << r.path;
  }
}

TEST_F(TagFrameOrder, CallerAuthentication) {
  // With no store behind it, the hub answers 503 to a caller who got through authentication. In
  // the table below that status therefore means the header was accepted.
  TagHub h(clock_, jwks_, true, nullptr);
  const std::string not_configured = error_body("quarntag is not configured on this server (needs QUARN_PG)");
  struct Case {
    std::string authorization;
    int status;
    std::string body_prefix;
  };
  // Drops the seven characters of "Bearer " to leave the bare token, which the cases then join to
  // other spellings of the scheme.
  const auto token = bearer("ann").substr(7);
  // The same header and claims under a signature that is not theirs.
  const auto forged = token.substr(0, token.rfind('.') + 1) + quarn::testing::b64url("not this token's signature");
  // "Bearer" and "bearer" are taken but "BEARER" is not, so the scheme is not compared without
  // regard to case. The last case has a good signature and is still refused, because its subject
  // is empty.
  for (const auto& c : {Case{"", 401, error_body("missing bearer token")},
                        Case{"Basic YW5uOnB3", 401, error_body("missing bearer token")},
                        Case{"BEARER " + token, 401, error_body("missing bearer token")},
                        Case{"Bearer ", 401, error_body("missing bearer token")},
                        Case{"Bearer " + token, 503, not_configured},
                        Case{"bearer " + token, 503, not_configured},
                        Case{"Bearer " + forged, 401, R"({"error":"invalid token: )"},
                        Case{bearer(""), 401, error_body("token has no subject")}}) {
    const auto a = h.send("GET", "/tag/me", c.authorization);
    EXPECT_EQ(a.status, c.status) << c.authorization;
    // Compares the start of the body, because the reply to a forged token goes on after "invalid
    // token: " with a reason that the test does not fix.
    EXPECT_TRUE(a.body.starts_with(c.body_prefix)) << c.authorization << " -> " << a.body;
  }
}

TEST_F(TagFrameOrder, ABodyThatIsNotSettingsIsRefusedBeforeSignIn) {
  // This hub would answer a well-formed request with 503, as sign-in is off. Getting a 4xx status
  // instead shows that the body is decoded before that check.
  TagHub open(clock_, jwks_, false, nullptr);
  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  // Text that is not JSON gives 400, JSON of the wrong shape gives 422 and a wrong content type
  // gives 415. Naming the same member twice counts as a wrong shape, so neither value silently
  // wins.
  for (const auto& c : {Case{"yes", "application/json", 400}, Case{"{}", "application/json", 422},
                        Case{"[]", "application/json", 422}, Case{R"({"enabled":"no"})", "application/json", 422},
                        Case{R"({"enabled":true,"enabled":false})", "application/json", 422},
                        Case{R"({"enabled":true})", "text/plain", 415}}) {
    const auto a = open.send("PUT", "/tag/settings", "", c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_TRUE(a.plain_text()) << c.body;
  }
}

TEST_F(TagFrameOrder, TheProfileKeyBudgetIsChargedBeforeTheDatabase) {
  // Nothing listens there: every request that gets past the budget fails at the checkout.
  TagHub h(clock_, jwks_, true, std::make_shared<ConnectionPool>("postgresql://nobody:x@127.0.0.1:1/none", 2));
  // The clock stands still, so nothing is refilled during the loop. Ten requests use up the
  // allowance of ten although each of them fails at the database: a failed request is not given
  // back.
  for (int i = 0; i < 10; ++i) {
    const auto a = h.send("GET", "/tag/profile-key", bearer("ann"));
    EXPECT_EQ(a.body, error_body("pg pool: unavailable")) << i;
  }
  const auto limited = h.send("GET", "/tag/profile-key", bearer("ann"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, error_body("rate limited"));
  // The routes without a budget are never refused for it, and the lookups share one bucket.
  EXPECT_EQ(h.send("GET", "/tag/me", bearer("ann")).body, error_body("pg pool: unavailable"));
  // Thirty checks spend bob's whole lookup allowance, so the resolve after them is the
  // thirty-first lookup and is refused, although it goes to a different route.
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(h.send("GET", "/tag/check?tag=abc", bearer("bob")).body, error_body("pg pool: unavailable"));
  EXPECT_EQ(h.send("GET", "/tag/resolve/ann", bearer("bob")).body, error_body("rate limited"));
  EXPECT_TRUE(h.state->tags->limiter.holds("lookup", "bob"));
  // Ann has called just the status and profile key routes, and neither opens a lookup budget for
  // her.
  EXPECT_FALSE(h.state->tags->limiter.holds("lookup", "ann"));
}

// Runs one hub over a real database for each test. Rows are planted or inspected directly in SQL,
// while the behaviour under test goes through HTTP requests.
class TagOwnRoutes : public TagDb {
 protected:
  void SetUp() override {
    TagDb::SetUp();
    // A skip in the base class ends just that function, not this one. Without the check, setup
    // would go on to build a hub with no database to use.
    if (IsSkipped()) return;
    hub_ = std::make_unique<TagHub>(clock_, jwks_, true, pool());
    // The first request creates the tables.
    ASSERT_EQ(me("nobody").status, 200);
  }
  std::string bearer(const std::string& sub) { return bearer_for(jwks_, clock_, sub); }
  Answer me(const std::string& sub) { return hub_->send("GET", "/tag/me", bearer(sub)); }
  Answer settings(const std::string& sub, const std::string& body) {
    return hub_->send("PUT", "/tag/settings", bearer(sub), body);
  }
  Answer profile_key(const std::string& sub) { return hub_->send("GET", "/tag/profile-key", bearer(sub)); }
  // The public key is pasted in as raw SQL, so the caller chooses between NULL and a quoted
  // literal such as "'k'".
  void holder(const std::string& sub, const std::string& tag, const char* pubkey, std::int64_t updated = 1) {
    sql(fmt::format("INSERT INTO tag_users (user_sub, tag, pubkey, created_at, updated_at) VALUES ('{}', '{}', {}, 1, {})",
                    sub, tag, pubkey, updated));
  }
  // The key's hex digits, after checking the reply's shape.
  std::string key_of(const Answer& a, int gen = 1) {
    // The whole body has to match, so an extra member, another order or an upper-case hex digit
    // fails.
    static const std::regex shape(R"re(\{"gen":(\d+),"key":"([0-9a-f]*)"\})re");
    std::smatch m;
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.json());
    // A fatal assertion cannot be used in a function that returns a value, so a mismatch is
    // recorded as a failure and an empty key is returned.
    if (!std::regex_match(a.body, m, shape)) {
      ADD_FAILURE() << a.body;
      return {};
    }
    EXPECT_EQ(m[1].str(), std::to_string(gen));
    return m[2].str();
  }

  ManualClock clock_;
  JwksServer jwks_;
  std::unique_ptr<TagHub> hub_;
};

TEST_F(TagOwnRoutes, StatusOfTheCallersHandle) {
  // A caller without a row is reported as enabled, the same as the default of a new row, and the
  // tag is an empty string, not null.
  EXPECT_EQ(me("ann").body, R"({"claimed":false,"enabled":true,"hasKey":false,"tag":""})");
  // A null key and an empty one both have to read as no key at all.
  holder("null-key", "nully", "NULL");
  holder("empty-key", "empty", "''");
  holder("keyed", "keyed", "'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='");
  EXPECT_EQ(me("null-key").body, R"({"claimed":true,"enabled":true,"hasKey":false,"tag":"nully"})");
  EXPECT_EQ(me("empty-key").body, R"({"claimed":true,"enabled":true,"hasKey":false,"tag":"empty"})");
  EXPECT_EQ(me("keyed").body, R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"keyed"})");
  EXPECT_EQ(count("SELECT count(*) FROM tag_users"), 3);  // reading changes nothing
}

TEST_F(TagOwnRoutes, SettingsSwitchTheHandle) {
  holder("ann", "ann", "'k'", 5);
  // The unknown member "other" is ignored, not refused.
  auto off = settings("ann", R"({"enabled":false,"other":1})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"enabled":false})");
  EXPECT_EQ(me("ann").body, R"({"claimed":true,"enabled":false,"hasKey":true,"tag":"ann"})");
  // An array is read as the fields in their order, so [true] means enabled is true. An empty array
  // lacks that first field, which is why it is refused with 422 in the frame test.
  EXPECT_EQ(settings("ann", "[true]").body, R"({"enabled":true})");
  EXPECT_EQ(me("ann").body, R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"ann"})");

  // The same value again is still a change: the row's time moves.
  sql("UPDATE tag_users SET updated_at = 5");
  // The row's time is compared with the system clock and not with the manual one. Reading it
  // before and after the call keeps the check right even if a second ticks over in between.
  const auto before = static_cast<std::int64_t>(unix_now_seconds());
  EXPECT_EQ(settings("ann", R"({"enabled":true})").status, 200);
  const auto updated = sql("SELECT updated_at FROM tag_users")[0][0].as<std::int64_t>();
  EXPECT_GE(updated, before);
  EXPECT_LE(updated, static_cast<std::int64_t>(unix_now_seconds()));

  // Switching a handle off needs one to exist. The two counts that follow show that the refusal
  // neither created a row for bob nor touched ann's.
  const auto unclaimed = settings("bob", R"({"enabled":false})");
  EXPECT_EQ(unclaimed.status, 409);
  EXPECT_EQ(unclaimed.body, error_body("claim a tag first"));
  EXPECT_EQ(count("SELECT count(*) FROM tag_users"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tag_users WHERE NOT enabled"), 0);
}

TEST_F(TagOwnRoutes, ProfileKeyIsMadeOnceAndKept) {
  // Capturing starts before the first key is made, so the check at the end covers the log of each
  // key's creation.
  LogCapture log;
  const auto first = key_of(profile_key("ann"));
  // Thirty-two random bytes written as hex give 64 digits.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(key_of(profile_key("ann")), first);
  const auto other = key_of(profile_key("bob"));  // no handle needed
  EXPECT_NE(other, first);
  EXPECT_EQ(count("SELECT count(*) FROM profile_keys WHERE gen = 1 AND rotated IS NULL AND length(key) = 32"), 2);

  // With the row gone the next call makes a different key, so a key is neither computed from the
  // subject nor remembered outside the table.
  sql("DELETE FROM profile_keys WHERE user_sub = 'ann'");
  const auto fresh = key_of(profile_key("ann"));
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, first);

  // A stored key is returned as it stands, even at 16 bytes or one byte, and the generation comes
  // from the row. Enforcing 32 bytes on reading would break callers with such rows.
  sql("INSERT INTO profile_keys (user_sub, key) VALUES ('short', '\\x00112233445566778899aabbccddeeff')");
  EXPECT_EQ(key_of(profile_key("short")), "00112233445566778899aabbccddeeff");
  sql("INSERT INTO profile_keys (user_sub, key, gen) VALUES ('later', '\\xab', 3)");
  EXPECT_EQ(key_of(profile_key("later"), 3), "ab");

  const auto text = log.text();
  for (const auto& key : {first, other, fresh}) EXPECT_THAT(text, ::testing::Not(HasSubstr(key)));
}

TEST_F(TagOwnRoutes, OverlappingFirstProfileKeyCallsAgree) {
  std::vector<std::future<Answer>> calls;
  // Ten calls are exactly the allowance, so none is lost to the limiter. The async policy gives
  // each its own thread, which lets several find no row at the same time and try to create it.
  for (int i = 0; i < 10; ++i) calls.push_back(std::async(std::launch::async, [&] { return profile_key("ann"); }));
  std::set<std::string> keys;
  for (auto& c : calls) keys.insert(key_of(c.get()));
  // If each racing call returned the key it had made itself, the set would hold several. One entry
  // means that the losers answered with the stored key.
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM profile_keys"), 1);

  // That was the whole burst for this caller; another caller is not affected.
  const auto limited = profile_key("ann");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, error_body("rate limited"));
  EXPECT_EQ(profile_key("bob").status, 200);
  // Ten a minute is one every six seconds, so this is just enough for one more call. The key it
  // returns is still the one from the race.
  clock_.advance(std::chrono::seconds(6));
  EXPECT_EQ(key_of(profile_key("ann")), *keys.begin());
}

}  // namespace
}  // namespace quarn::hub
