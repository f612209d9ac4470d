// The join's standalone pieces: the reading of the payload with its defaults, the version judgement
// and the policy's limits for a platform.
#include "signal-server/signalling/join.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

// The EXPECT matters: a mistyped case would otherwise become nullopt, read as all defaults, and
// pass wherever defaults are expected.
std::optional<json::Value> parsed(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::optional<json::Value>(std::move(*v)) : std::nullopt;
}

TEST(JoinPayload, ReadsObjectAndArrayFormsAndFallsBackToDefaults) {
  // The code and role must be readable, but they are not among the compared fields: fanout,
  // version, platform, sigRev and wireRev.
  const JoinRequest full{true, "1.2.3", "linux", 4, 5};
  struct Case {
    const char* text;
    JoinRequest want;
  };
  // Reading is all or nothing: a sigRev of -1 also loses the allowFanout of true beside it. The
  // object form tolerates an unknown member ("x"), whereas the array form may stop after its third
  // element but not run past its seventh. Revisions have to be written as integers, so 1.0 and 1e2
  // are unreadable, as is 4294967296, one more than 32 bits hold.
  const Case cases[] = {
      {R"({"code":"c","role":"sender","allowFanout":true,"appVersion":"1.2.3","platform":"linux","sigRev":4,"wireRev":5,"x":[]})",
       full},
      {R"(["c","receiver",true,"1.2.3","linux",4,5])", full},
      {R"(["c","receiver",true])", JoinRequest{true, "", "", 0, 0}},
      {R"({"code":"c","role":"receiver","platform":"mac"})", JoinRequest{false, "", "mac", 0, 0}},
      // The role's unit-variant form, as an enum writer may send it.
      {R"({"code":"c","role":{"sender":null},"allowFanout":true})", JoinRequest{true, "", "", 0, 0}},
      {R"(["c",{"receiver":null},true])", JoinRequest{true, "", "", 0, 0}},
      // Unreadable: every field at its default.
      {R"(["c","receiver",true,"1","p",1,2,3])", {}},
      {R"(["c"])", {}},
      {R"({"role":"sender","allowFanout":true})", {}},
      {R"({"code":"c","role":"sender","allowFanout":"true"})", {}},
      {R"({"code":"c","role":"sender","allowFanout":null})", {}},
      {R"({"code":"c","role":"peer","allowFanout":true})", {}},
      {R"({"code":"c","role":{"sender":null,"receiver":null},"allowFanout":true})", {}},
      {R"({"code":"c","role":{},"allowFanout":true})", {}},
      {R"({"code":"c","role":{"sender":1},"allowFanout":true})", {}},
      {R"({"code":"c","role":{"peer":null},"allowFanout":true})", {}},
      {R"({"code":"c","role":["sender"],"allowFanout":true})", {}},
      {R"({"code":"c","role":null,"allowFanout":true})", {}},
      {R"({"code":"c","role":"sender","allowFanout":true,"sigRev":-1})", {}},
      {R"({"code":"c","role":"sender","allowFanout":true,"sigRev":4294967296})", {}},
      {R"({"code":"c","role":"sender","allowFanout":true,"sigRev":1.0})", {}},
      {R"({"code":"c","role":"sender","allowFanout":true,"wireRev":1e2})", {}},
      {R"("sender")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_join_payload(parsed(c.text)), c.want) << c.text;
  EXPECT_EQ(read_join_payload(std::nullopt), JoinRequest{});
  // The largest 32-bit value is still accepted, an empty code is readable, and a missing
  // allowFanout means false.
  const JoinRequest max_revs{false, "", "", 4294967295u, 0};
  EXPECT_EQ(read_join_payload(parsed(R"({"code":"","role":"sender","sigRev":4294967295})")), max_revs);
}

// one() gives a single value for whatever platform is asked; per() gives values by platform name,
// with "*" as the fallback entry.
PerPlatform one(std::string s) { return PerPlatform{std::move(s)}; }
PerPlatform per(std::map<std::string, std::string> m) { return PerPlatform{std::move(m)}; }

// This is 2027-01-15T08:00:00Z, so the 2030 grace date used below still lies ahead.
constexpr std::int64_t NOW = 1'800'000'000;

TEST(VersionJudgement, FollowsBlockedUnversionedAndTheGraceDate) {
  VersionPolicy p;
  p.blocked_apps = {"1.5.0"};
  p.min_app = one("1.4.0");
  using V = VersionVerdict;
  using R = RefusalReason;
  struct Case {
    std::string version;
    std::optional<std::string> grace;
    bool reject_unversioned;
    V verdict;
    // Compared only for a Refuse verdict; in the other rows R::Blocked is a filler.
    R reason;
  };
  // The blocked list matches the exact text, so "1.5.0 " and "1.5.0-RC" escape it and are then
  // measured against the minimum, which they meet. "1.4" and "1.4.0-beta" both count as reaching
  // 1.4.0. Below the minimum, a missing, future or unreadable grace date gives advice rather than
  // refusal. "banana" is treated like an empty version, and reject_unversioned decides the outcome
  // for both.
  const Case cases[] = {
      {"1.5.0", std::nullopt, false, V::Refuse, R::Blocked},  // above the minimum, blocked all the same
      {"1.5.0 ", std::nullopt, false, V::Accept, R::Blocked},
      {"1.5.0-RC", std::nullopt, false, V::Accept, R::Blocked},
      {"1.4.0-beta", std::nullopt, false, V::Accept, R::Blocked},
      {"1.4", std::nullopt, false, V::Accept, R::Blocked},
      {"1.3.9", std::nullopt, false, V::Advise, R::Blocked},
      {"1.3.9", "2030-01-01", false, V::Advise, R::Blocked},
      {"1.3.9", "not a date", false, V::Advise, R::Blocked},
      {"", std::nullopt, false, V::Accept, R::Blocked},
      {"", std::nullopt, true, V::Refuse, R::Unversioned},
      {"banana", std::nullopt, true, V::Refuse, R::Unversioned},
      {"banana", std::nullopt, false, V::Accept, R::Blocked},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so a grace date set for one row doesn't carry over to the
    // next.
    VersionPolicy q = p;
    if (c.grace) q.grace_until = one(*c.grace);
    q.reject_unversioned = c.reject_unversioned;
    const auto j = judge_client_version(q, c.version, "linux", NOW);
    EXPECT_EQ(j.verdict, c.verdict) << c.version << " " << c.grace.value_or("-");
    if (c.verdict == V::Refuse) {
      EXPECT_EQ(j.reason, c.reason) << c.version;
    }
  }
}

TEST(VersionJudgement, GraceDateIsEnforcedOnlyOnceItHasPassed) {
  VersionPolicy p;
  p.min_app = one("1.4.0");
  constexpr std::int64_t grace = 1'800'000'000;
  // Ties the number to the text given to the policy; if they differed, the one-second steps below
  // would probe the wrong instant.
  ASSERT_EQ(parse_rfc3339("2027-01-15T08:00:00Z"), grace);
  p.grace_until = one("2027-01-15T08:00:00Z");
  // The comparison is strict: at the grace second itself the client is still only advised, and one
  // second later it is refused.
  EXPECT_EQ(judge_client_version(p, "1.3.9", "", grace).verdict, VersionVerdict::Advise);
  EXPECT_EQ(judge_client_version(p, "1.3.9", "", grace - 1).verdict, VersionVerdict::Advise);
  const auto after = judge_client_version(p, "1.3.9", "", grace + 1);
  EXPECT_EQ(after.verdict, VersionVerdict::Refuse);
  EXPECT_EQ(after.reason, RefusalReason::BelowFloor);
}

TEST(VersionJudgement, PerPlatformValuesFallBackToTheStarEntry) {
  VersionPolicy p;
  p.min_app = per({{"windows", "2.0"}, {"*", "1.0"}});
  EXPECT_EQ(judge_client_version(p, "1.5", "windows", NOW).verdict, VersionVerdict::Advise);
  // Platform names match by exact case, so "Windows" misses the 2.0 entry and falls back to "*",
  // where 1.5 is above 1.0.
  EXPECT_EQ(judge_client_version(p, "1.5", "Windows", NOW).verdict, VersionVerdict::Accept);
  EXPECT_EQ(judge_client_version(p, "0.9", "linux", NOW).verdict, VersionVerdict::Advise);
  // With neither an entry for the platform nor a "*", no minimum applies, and even 0.1 is
  // accepted.
  p.min_app = per({{"windows", "2.0"}});
  EXPECT_EQ(judge_client_version(p, "0.1", "linux", NOW).verdict, VersionVerdict::Accept);
  // A minimum that can't be read as a version acts like none, so a typing error in the policy
  // locks nobody out.
  p.min_app = one("unreadable");
  EXPECT_EQ(judge_client_version(p, "0.1", "linux", NOW).verdict, VersionVerdict::Accept);
}

TEST(PolicyLimits, CarriesThePlatformsValuesAndTheDefaultUpdatePage) {
  VersionPolicy p;
  p.min_app = per({{"mac", "1.2"}, {"*", "1.0"}});
  p.grace_until = per({{"mac", "2030-01-01"}});
  p.latest_app = "1.9";
  p.notice = "hello";
  p.disabled_caps = {"fec"};
  // The last argument switches the server capabilities: false leaves the list empty here, true
  // gives "tag" and "chat" below.
  const auto mac = policy_limits(p, "mac", "", 0, false);
  EXPECT_EQ(mac.plan, "");
  EXPECT_EQ(mac.min_app, "1.2");
  EXPECT_EQ(mac.hard_after, "2030-01-01");
  EXPECT_EQ(mac.latest_app, "1.9");
  EXPECT_EQ(mac.notice, "hello");
  EXPECT_EQ(mac.update_url, DOWNLOAD_PAGE);
  EXPECT_EQ(mac.disabled_caps, std::vector<std::string>{"fec"});
  EXPECT_TRUE(mac.server_caps.empty());
  // An empty platform takes the "*" minimum, but grace_until has no such entry, so hard_after
  // stays empty.
  const auto other = policy_limits(p, "", "free", FREE_PLAN_MAX_BYTES, true);
  EXPECT_EQ(other.min_app, "1.0");
  EXPECT_EQ(other.hard_after, "");
  EXPECT_EQ(other.plan, "free");
  EXPECT_EQ(other.max_bytes, FREE_PLAN_MAX_BYTES);
  EXPECT_EQ(other.server_caps, (std::vector<std::string>{"tag", "chat"}));
  // DOWNLOAD_PAGE stands in only while the policy has no update_url of its own.
  p.update_url = "https://example.test/u";
  EXPECT_EQ(policy_limits(p, "", "", 0, false).update_url, "https://example.test/u");
}

}  // namespace
}  // namespace quarn::hub
