// The admin API's pieces without HTTP: the token gate, the policy view and PUT guard, the live
// snapshot and its two replies, the erasure scrub of live sessions and the archive line filters.
#include "signal-server/admin/admin.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/policy/policy_store.hpp"
#include "signal-server/signalling/session.hpp"

namespace quarn::hub {
namespace {

// Both spellings "Bearer" and "bearer" are taken while "BEARER" is refused, so the scheme is not
// compared without regard to case. An empty token after the scheme and a missing value on either
// side are refusals too.
TEST(AdminToken, LengthThenWholeCompare) {
  // The leading blank makes this seven bytes, while the trimmed header token "s3cret" has six, so
  // the pair fails on length alone. Trimming the configured text as well would turn the last case
  // into a match.
  const std::optional<std::string> token = " s3cret";  // kept untrimmed, as configured
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> header;
    bool ok;
  };
  for (const auto& c : {
           Case{std::nullopt, "Bearer x", false},
           Case{"abc", std::nullopt, false},
           Case{"abc", "Bearer abc", true},
           Case{"abc", "bearer abc", true},
           Case{"abc", "Bearer  abc \t", true},  // the header's token is trimmed
           Case{"abc", "BEARER abc", false},
           Case{"abc", "Bearer abd", false},  // the last byte differs
           Case{"abc", "Bearer ab", false},   // a prefix
           Case{"abc", "Bearer abcd", false},
           Case{"abc", "Bearer ", false},
           Case{"abc", "Token abc", false},
           Case{token, "Bearer s3cret", false},  // the configured text keeps its blank
       })
    EXPECT_EQ(check_admin_token(c.configured, c.header), c.ok) << c.configured.value_or("(none)") << " / "
                                                               << c.header.value_or("(none)");
}

// A text that does not parse marks the test as failed but does not stop it: the caller gets a
// default policy and goes on. The error is read only on that failing path, where it exists.
VersionPolicy policy(std::string_view text) {
  auto p = parse_version_policy(text);
  EXPECT_TRUE(p) << p.error().message;
  return p ? *p : VersionPolicy{};
}

TEST(PolicyView, NoneAndOverrideAndSortedKeys) {
  // A store with neither a base nor an override has no policy in force, which the view shows as
  // null and not as an empty object.
  VersionPolicyStore none(std::nullopt);
  EXPECT_EQ(version_policy_view(none), R"({"effective":null,"overridden":false})");

  // Members that are not set stay out of the view, so only the rejectUnversioned flag is printed
  // here.
  VersionPolicyStore store(policy(R"({"rejectUnversioned":false})"));
  EXPECT_EQ(version_policy_view(store), R"({"effective":{"rejectUnversioned":false},"overridden":false})");
  // The text gives its keys out of order on purpose. The view must sort them at both levels: "*"
  // comes before "windows" inside minApp, and rejectUnversioned is printed although the override
  // does not mention it.
  store.set_policy_override(policy(
      R"({"updateUrl":"https://u","minApp":{"windows":"1.0","*":"0.9"},"blockedApps":["0.1.0"],"latestApp":"2.0"})"));
  EXPECT_EQ(version_policy_view(store),
            R"({"effective":{"blockedApps":["0.1.0"],"latestApp":"2.0","minApp":{"*":"0.9","windows":"1.0"},)"
            R"("rejectUnversioned":false,"updateUrl":"https://u"},"overridden":true})");
  // Clearing the override must bring back the base given at construction, so setting an override
  // may not overwrite that base.
  store.set_policy_override(std::nullopt);
  EXPECT_EQ(version_policy_view(store), R"({"effective":{"rejectUnversioned":false},"overridden":false})");
}

TEST(PolicyGuard, OwnReleaseAndLatest) {
  const auto base = policy(R"({"latestApp":"3.1.0"})");
  const std::string own = "0.28.1";
  // The own release is refused even with no latest release anywhere.
  const auto own_blocked = policy_guard_refusal(policy(R"({"blockedApps":["0.1.0","0.28.1"]})"), std::nullopt, own);
  // An ASSERT and not an EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(own_blocked);
  // The parentheses after latestApp are empty because neither the new policy nor a policy in force
  // names a latest release.
  EXPECT_EQ(*own_blocked,
            "blockedApps contains this server's own release (0.28.1) or the policy's latestApp () \u2014 almost "
            "certainly a typo for the broken version. Repeat with ?force=1 if intended.");
  // An empty latestApp falls back to the policy in force, and the message names it.
  const auto latest_blocked = policy_guard_refusal(policy(R"({"blockedApps":["3.1.0"]})"), base, own);
  ASSERT_TRUE(latest_blocked);
  EXPECT_NE(latest_blocked->find("latestApp (3.1.0)"), std::string::npos) << *latest_blocked;
  // The new policy's own latestApp wins over the one in force.
  EXPECT_FALSE(policy_guard_refusal(policy(R"({"blockedApps":["3.1.0"],"latestApp":"3.2.0"})"), base, own));
  // Here the blocked version and latestApp come from the same new policy, so the refusal needs
  // nothing from the base, whose latest is 3.1.0.
  EXPECT_TRUE(policy_guard_refusal(policy(R"({"blockedApps":["3.2.0"],"latestApp":"3.2.0"})"), base, own));
  // A policy that blocks nothing and sets no minimum has nothing to refuse, even with a base
  // present.
  EXPECT_FALSE(policy_guard_refusal(policy(R"({"notice":"x"})"), base, own));
  // Versions are compared whole: 0.28.10 starts with the text 0.28.1 but is another release, so a
  // prefix or substring match would wrongly refuse it.
  EXPECT_FALSE(policy_guard_refusal(policy(R"({"blockedApps":["0.28.10"]})"), std::nullopt, own));
}

// A minimum above the newest release known (the own one, or a newer latestApp) refuses every client.
TEST(PolicyGuard, MinimumAboveTheNewestKnownRelease) {
  const auto base = policy(R"({"latestApp":"3.1.0"})");
  const std::string own = "0.28.1";
  // Each row is a new policy, whether the 3.1.0 base is in force, and the start of the expected
  // message. The loop below adds the common ending.
  struct Case {
    const char* fresh;
    bool with_base;
    const char* refusal;  // null: accepted
  };
  // The limit is the higher of the own release and latestApp. With the base it is 3.1.0, so 3.1.0
  // passes and 3.1.1 does not. In the last row latestApp 0.0.1 is below 0.28.1, so the own release
  // sets the limit and 0.1 passes. A minimum of 3.5 is not above 3.5.0, and in a map one platform
  // over the limit, linux at 4.0, is enough for a refusal.
  for (const auto& c : {
           Case{R"({"minApp":"99.0.0"})", false, "minApp 99.0.0 is above the newest known release (0.28.1)"},
           Case{R"({"minApp":"0.28.1"})", false, nullptr},
           Case{R"({"minApp":"0.28.2"})", false, "minApp 0.28.2 is above the newest known release (0.28.1)"},
           Case{R"({"minApp":"3.1.0"})", true, nullptr},
           Case{R"({"minApp":"3.1.1"})", true, "minApp 3.1.1 is above the newest known release (3.1.0)"},
           Case{R"({"minApp":"3.5","latestApp":"3.5.0"})", true, nullptr},
           Case{R"({"minApp":{"windows":"1.0","linux":"4.0"}})", true,
                "minApp 4.0 is above the newest known release (3.1.0)"},
           Case{R"({"minApp":"0.1","latestApp":"0.0.1"})", false, nullptr},
       }) {
    const auto got = policy_guard_refusal(policy(c.fresh), c.with_base ? std::optional<VersionPolicy>(base) : std::nullopt, own);
    if (!c.refusal) {
      // The dereference in the message runs only when the expectation fails, which is just when a
      // refusal is present.
      EXPECT_FALSE(got) << c.fresh << " " << *got;
      continue;
    }
    ASSERT_TRUE(got) << c.fresh;
    EXPECT_EQ(*got, std::string(c.refusal) + " \u2014 every client would be refused. Repeat with ?force=1 if "
                                            "intended.");
  }
}

// GoogleTest builds a new fixture object for each test, so the sessions, counters and policy
// override that one test leaves in the hub do not reach the next.
class LiveTable : public ::testing::Test {
 protected:
  LiveSession entry(std::uint64_t id, std::int64_t at, std::string plan = "free") {
    LiveSession s;
    s.id = id;
    s.connected_at = at;
    s.last_seen = at;
    s.ip = "192.0.2." + std::to_string(id);
    s.plan = std::move(plan);
    return s;
  }
  HubState hub_{HubConfig{}, AuthState{}, nullptr, DbHandle{}, default_budget_limits()};
};

TEST_F(LiveTable, EmptySnapshotGivesEmptyReplies) {
  // Both replies are built from this one snapshot, so they describe the same set of sessions. The
  // hub is passed to stats_reply as well for the counters and flags that belong to no session.
  const auto rows = snapshot_live_sessions(hub_);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(sessions_reply(rows), R"({"count":0,"sessions":[]})");
  // Empty tallies are printed as empty objects and zero counters as 0, so a reader of the reply
  // finds the same keys on an idle hub.
  EXPECT_EQ(stats_reply(hub_, rows),
            R"({"active":0,"by_country":{},"by_plan":{},"by_platform":{},"by_transport":{},"by_version":{},)"
            R"("geo_enabled":false,"history_enabled":false,"unknown_drops":0,"version_policy_active":false,)"
            R"("version_policy_overridden":false,"version_rejects":{}})");
}

TEST_F(LiveTable, SessionsOldestFirstWithAbsentMembersLeftOut) {
  auto full = entry(7, 200, "premium");
  full.country = "NZ";
  full.city = "Wellington";
  full.user_sub = "u1";
  full.username = "ann";
  full.role = "sender";
  full.code = "alpha-beta";
  full.transport = "quic-direct";
  full.bytes = 42;
  // Covers three shapes of a rung: a name alone, nothing at all, and all members. Zero
  // milliseconds and empty texts are left out, so the second prints as {} but keeps its place in
  // the list.
  full.rungs = std::vector<RungOutcome>{{"ice", 0, ""}, {"", 0, ""}, {"relay", 12, "Timeout"}};
  full.app_version = "0.28.1";
  full.platform = "linux";
  full.sig_rev = 3;
  full.wire_rev = 4;
  full.rejected = "blocked";
  auto peer = entry(8, 300);
  // The same code as the first session, so both rows must show the same code_id and can be matched
  // as a pair.
  peer.code = "alpha-beta";
  insert_live_session(hub_, full);
  insert_live_session(hub_, peer);
  // Inserted last but connected first. The times 200, 300 and 100 belong to ids 7, 8 and 9, so the
  // expected order 9, 7, 8 can come neither from the ids nor from the order of insertion.
  insert_live_session(hub_, entry(9, 100));

  const auto rows = snapshot_live_sessions(hub_);
  // Must stop the test on a wrong size, since the lines below index the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 9u);
  EXPECT_EQ(rows[1].id, 7u);
  EXPECT_EQ(rows[2].id, 8u);
  // The reply carries a short hash of the code in place of the code itself. It is computed here
  // and spliced into the expected text, so the test does not fix the hash value, only its eight
  // characters.
  const auto id = short_hash_hex(std::string_view("alpha-beta"));
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(sessions_reply(rows),
            R"({"count":3,"sessions":[)"
            R"({"bytes":0,"connected_at":100,"id":9,"ip":"192.0.2.9","last_seen":100,"plan":"free"},)"
            R"({"app_version":"0.28.1","bytes":42,"city":"Wellington","code_id":")" + id +
                R"(","connected_at":200,"country":"NZ","id":7,"ip":"192.0.2.7","last_seen":200,"plan":"premium",)"
                R"("platform":"linux","rejected":"blocked","role":"sender","rungs":[{"rung":"ice"},{},)"
                R"({"err":"Timeout","ms":12,"rung":"relay"}],"sig_rev":3,"transport":"quic-direct","user_sub":"u1",)"
                R"("username":"ann","wire_rev":4},)"
                R"({"bytes":0,"code_id":")" + id +
                R"(","connected_at":300,"id":8,"ip":"192.0.2.8","last_seen":300,"plan":"free"}]})");
}

TEST_F(LiveTable, StatsTalliesWithFallbacksAndFlags) {
  auto a = entry(1, 10, "basic");
  a.country = "NZ";
  a.transport = "quic-intent";
  a.app_version = "0.28.1";
  a.platform = "";  // present but empty: its own name, not the fallback
  // This plan is literally named "unknown", so its tally entry comes from the data and not from a
  // fallback.
  auto b = entry(2, 11, "unknown");
  b.country = "NZ";
  b.app_version = "0.28.1";
  b.platform = "windows";
  insert_live_session(hub_, a);
  insert_live_session(hub_, b);
  // The third session sets no country, transport, version or platform. It lands under "unknown",
  // "pending", "legacy" and "unknown", and the second session, also without a transport, brings
  // "pending" to 2.
  insert_live_session(hub_, entry(3, 12));
  {
    // The map is shared state with its own mutex. The inner block ends the lock before stats_reply
    // is called, which reports the same map.
    std::lock_guard lock(hub_.version_rejects.mutex);
    hub_.version_rejects.map = {{"belowFloor", 2}, {"blocked", 1}};
  }
  hub_.unknown_drops = 5;
  // A default policy still counts as an override: both flags follow from a policy being present,
  // not from what it contains.
  hub_.version_policy.set_policy_override(VersionPolicy{});
  EXPECT_EQ(stats_reply(hub_, snapshot_live_sessions(hub_)),
            R"({"active":3,"by_country":{"NZ":2,"unknown":1},"by_plan":{"basic":1,"free":1,"unknown":1},)"
            R"("by_platform":{"":1,"unknown":1,"windows":1},"by_transport":{"pending":2,"quic-intent":1},)"
            R"("by_version":{"0.28.1":2,"legacy":1},"geo_enabled":false,"history_enabled":false,"unknown_drops":5,)"
            R"("version_policy_active":true,"version_policy_overridden":true,)"
            R"("version_rejects":{"belowFloor":2,"blocked":1}})");
}

TEST(StatsPolicyFlags, BaseOnlyIsActiveNotOverridden) {
  HubConfig config;
  config.version_policy = VersionPolicy{};
  HubState hub(config, AuthState{}, nullptr, DbHandle{}, default_budget_limits());
  const auto reply = stats_reply(hub, {});
  // The reply sorts its keys, so the two flags stand next to each other and one search checks both
  // values.
  EXPECT_NE(reply.find(R"("version_policy_active":true,"version_policy_overridden":false)"), std::string::npos)
      << reply;
}

TEST_F(LiveTable, ScrubKeepsIdsPlanCountryAndTheSession) {
  for (std::uint64_t id : {1u, 2u, 3u}) {
    auto s = entry(id, 10 + static_cast<std::int64_t>(id), "max");
    s.country = "DE";
    s.city = "Köln";
    // Ids 1 and 2 belong to the account being erased. Id 3 belongs to another one and shows that
    // the scrub is selective.
    s.user_sub = id == 3 ? "other" : "u";
    s.username = "name";
    s.rungs = std::vector<RungOutcome>{{"ice", 5, ""}};
    s.role = "receiver";
    insert_live_session(hub_, s);
  }
  // The return value is the number of sessions changed, here two of the three.
  EXPECT_EQ(scrub_live_sessions(hub_, "u"), 2u);
  for (std::uint64_t id : {1u, 2u}) {
    const auto s = find_live_session(hub_, id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, id);
    EXPECT_EQ(s->plan, "max");
    EXPECT_EQ(s->country, "DE");
    EXPECT_EQ(s->role, "receiver");
    // The address is emptied to "" while the members checked below lose their value altogether.
    EXPECT_EQ(s->ip, "");
    EXPECT_FALSE(s->user_sub || s->username || s->city || s->rungs);
  }
  // The session of the other account keeps its user_sub.
  EXPECT_EQ(find_live_session(hub_, 3)->user_sub, "other");
  // The first scrub removed the user_sub that the match relies on, so a repeat finds nothing and
  // returns 0.
  EXPECT_EQ(scrub_live_sessions(hub_, "u"), 0u);
}

// Applies a filter to one archive line as text. A line that does not parse fails the test, and the
// filter then gets a default value in place of a dereferenced error.
LineDecision decide(const LineDecider& f, std::string_view line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return f(v ? *v : json::Value());
}

TEST(ArchiveFilters, HistoryClearWindowAndUser) {
  // The window includes its start and excludes its end: 100 and 199 are dropped, 200 and 99 are
  // kept.
  const auto all = history_clear_filter(100, 200, std::nullopt);
  const auto one = history_clear_filter(100, 200, "u");
  struct Case {
    std::string_view line;
    bool dropped_all;
    bool dropped_one;
  };
  // Only an integer time inside the window on an object counts; 150.0, 150.5, the text "150", a
  // missing time and an array are kept. The largest unsigned value does not fit a signed 64-bit
  // integer and must be kept, not wrapped to -1. With a user given, a null or missing user_sub
  // does not match, though the same line goes when no user is given.
  for (const auto& c : {
           Case{R"({"connected_at":100,"user_sub":"u"})", true, true},
           Case{R"({"connected_at":199,"user_sub":"v"})", true, false},
           Case{R"({"connected_at":200,"user_sub":"u"})", false, false},
           Case{R"({"connected_at":99,"user_sub":"u"})", false, false},
           Case{R"({"connected_at":150.0,"user_sub":"u"})", false, false},
           Case{R"({"connected_at":150.5,"user_sub":"u"})", false, false},
           Case{R"({"connected_at":"150","user_sub":"u"})", false, false},
           Case{R"({"user_sub":"u"})", false, false},
           Case{R"({"connected_at":150,"user_sub":null})", true, false},
           Case{R"({"connected_at":150})", true, false},
           Case{R"([150])", false, false},
           Case{R"({"connected_at":18446744073709551615,"user_sub":"u"})", false, false},
       }) {
    EXPECT_EQ(decide(all, c.line).action == LineDecision::Action::Drop, c.dropped_all) << c.line;
    EXPECT_EQ(decide(one, c.line).action == LineDecision::Action::Drop, c.dropped_one) << c.line;
    // Clearing removes whole lines or leaves them alone; it does not rewrite them.
    EXPECT_NE(decide(one, c.line).action, LineDecision::Action::Replace);
  }
  // The widest window must not overflow: the smallest time is inside it, while the largest is its
  // excluded end and stays.
  const auto extremes = history_clear_filter(INT64_MIN, INT64_MAX, std::nullopt);
  EXPECT_EQ(decide(extremes, R"({"connected_at":-9223372036854775808})").action, LineDecision::Action::Drop);
  EXPECT_EQ(decide(extremes, R"({"connected_at":9223372036854775807})").action, LineDecision::Action::Keep);
}

TEST(ArchiveFilters, ForgetHardDropsSoftNullsFiveFields) {
  const std::string line = R"({"bytes":5,"city":"Köln","connected_at":7,"ip":"192.0.2.1","plan":"max",)"
                           R"("rungs":[{"rung":"ice"}],"user_sub":"u","username":"ann"})";
  EXPECT_EQ(decide(forget_archive_filter("u", true), line).action, LineDecision::Action::Drop);
  const auto soft = decide(forget_archive_filter("u", false), line);
  // Stops here if the line was not replaced, since the text below has meaning only for a Replace.
  ASSERT_EQ(soft.action, LineDecision::Action::Replace);
  EXPECT_EQ(soft.text, R"({"bytes":5,"city":null,"connected_at":7,"ip":null,"plan":"max","rungs":null,)"
                       R"("user_sub":null,"username":null})");
  // Members that were absent come back as null too.
  EXPECT_EQ(decide(forget_archive_filter("u", false), R"({"user_sub":"u"})").text,
            R"({"city":null,"ip":null,"rungs":null,"user_sub":null,"username":null})");
  // The user is matched exactly: another case, a trailing blank, null, a number, no user_sub, or a
  // line that is no object all leave the line as it is, in both modes.
  for (std::string_view other : {R"({"user_sub":"U"})", R"({"user_sub":"u "})", R"({"user_sub":null})",
                                 R"({"user_sub":1})", R"({"ip":"x"})", R"("u")", "null"})
    for (bool hard : {true, false})
      EXPECT_EQ(decide(forget_archive_filter("u", hard), other).action, LineDecision::Action::Keep) << other;
}

TEST(MonthKey, CurrentMonthHasTheKeyShape) {
  const auto key = traffic_month();
  // The size is checked first because the next line indexes the fifth character.
  ASSERT_EQ(key.size(), 7u);
  EXPECT_EQ(key[4], '-');
  // One second before the epoch belongs to December 1969, so the division into days has to round
  // down and not toward zero.
  EXPECT_EQ(utc_month_key(-1), "1969-12");
  EXPECT_EQ(utc_month_key(0), "1970-01");
  // 1767225600 is the first second of 2026 in UTC, so a local time zone behind UTC would give
  // 2025-12.
  EXPECT_EQ(utc_month_key(1767225600), "2026-01");
}

}  // namespace
}  // namespace quarn::hub
