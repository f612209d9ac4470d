/*
 * Covers the readers for app versions, for RFC 3339 times and for the whole policy document. The
 * first two run through tables that pair a text with its value, or with nothing where it must be
 * refused. The policy cases then show what the document reader accepts and how its faults are
 * worded: a wrong JSON shape is reported as bad JSON, while a well-formed value that is no
 * version, time or known platform gets a message naming its field.
 */
#include "signal-server/base/policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the fault text of a policy that must not parse. If it does parse, the failure is
// recorded here and an empty string comes back, since there is no error to read then.
std::string error_of(std::string_view text) {
  auto r = parse_version_policy(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message;
}

TEST(AppVersion, Readings) {
  struct Case {
    std::string_view text;
    std::optional<AppVersion> want;
  };
  // Two numeric parts are the least that is accepted, and a missing third reads as 0. A suffix
  // from - or + on is dropped, and so is a fourth part even if it is no number, whereas a third
  // part must be one: "1.2.3.x" passes and "1.2.x" does not. A part may go up to UINT64_MAX; one
  // more is refused instead of wrapping round to 0.
  const Case cases[] = {
      {"1.2.3", AppVersion{1, 2, 3}},
      {"  1.2.3\t", AppVersion{1, 2, 3}},
      {"1.2", AppVersion{1, 2, 0}},
      {"1.2.3-beta+7", AppVersion{1, 2, 3}},
      {"1.2.3+build.5", AppVersion{1, 2, 3}},
      {"1.2-rc1", AppVersion{1, 2, 0}},
      {"1.2.3.4", AppVersion{1, 2, 3}},
      {"1.2.3.x", AppVersion{1, 2, 3}},
      {"01.002.3", AppVersion{1, 2, 3}},
      {"18446744073709551615.0", AppVersion{UINT64_MAX, 0, 0}},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"v1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"-1.2", std::nullopt},
      {"18446744073709551616.0", std::nullopt},
      {"1.18446744073709551616", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.+2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_app_version(c.text);
    EXPECT_EQ(v.has_value(), c.want.has_value()) << c.text;
    // Compares values only when both exist; a mismatch in presence was already reported by the
    // line before.
    if (v && c.want) {
      EXPECT_TRUE(*v == *c.want) << c.text;
    }
  }
  // Parts compare as numbers: "1.10" reads as 1.10.0 and is above 1.9.9, though as plain text it
  // would sort below.
  EXPECT_LT(*parse_app_version("1.9.9"), *parse_app_version("1.10"));
}

TEST(Rfc3339, Readings) {
  // 19723 days after 1970-01-01, in seconds. The 29 February below lies 59 days later, hence
  // 19782.
  const std::int64_t day = 19723LL * 86400;  // 2024-01-01
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // A bare date means midnight UTC. With a time, the seconds and a zone are both required, and the
  // offset is taken off: 01:00 at +01:00 is 00:00 UTC, and 19:00 at -05:00 on 31 December is
  // midnight of the next day. Fractions of a second and offsets without a colon are refused. Days
  // are checked against the real calendar, so 29 February passes in 2000 but not in 1900.
  const Case cases[] = {
      {"2024-01-01", day},
      {" 2024-01-01 ", day},
      {"2024-01-01T00:00:00Z", day},
      {"2024-01-01t00:00:00z", day},
      {"2024-01-01 01:00:00+01:00", day},
      {"2023-12-31T19:00:00-05:00", day},
      {"2024-01-01T10:20:30Z", day + 10 * 3600 + 20 * 60 + 30},
      {"2023-12-31T23:59:60Z", day},  // a leap second runs into the next day
      {"1970-01-01", 0},
      {"1969-12-31", -86400},
      {"2024-02-29", 19782LL * 86400},
      {"2000-02-29", 11016LL * 86400},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024-01-01T10:20Z", std::nullopt},
      {"2024-01-01T10:20:30", std::nullopt},
      {"2024-01-01T10:20:30.5Z", std::nullopt},
      {"2024-01-01T10:20:30Zx", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T10:60:00Z", std::nullopt},
      {"2024-01-01T10:00:61Z", std::nullopt},
      {"2024-01-01T10:00:00+24:00", std::nullopt},
      {"2024-01-01T10:00:00+01:60", std::nullopt},
      {"2024-01-01X10:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00+0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

// An empty object yields a policy with default values, which differs from having no policy. Blanks
// around the document are allowed.
TEST(VersionPolicyReader, EmptyObjectIsAnActivePolicy) {
  auto p = parse_version_policy(" {} ");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, VersionPolicy{});
}

TEST(VersionPolicyReader, FullDocument) {
  // A platform key given twice inside minApp keeps its last value, here "2.1". A repeated field of
  // the policy itself is refused, as the fault cases show.
  auto p = parse_version_policy(R"({"minApp":{"windows":"2.0.0","*":"1.0.0","windows":"2.1"},
    "graceUntil":"2030-01-01T00:00:00Z","blockedApps":["0.9.1","0.9.2-beta"],"rejectUnversioned":true,
    "latestApp":"not checked","updateUrl":"https://example.org/get","notice":"hi","disabledCaps":["quic",""]})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->min_app, (PerPlatform{std::map<std::string, std::string>{{"*", "1.0.0"}, {"windows", "2.1"}}}));
  EXPECT_EQ(p->grace_until, PerPlatform{std::string("2030-01-01T00:00:00Z")});
  EXPECT_EQ(p->blocked_apps, (std::vector<std::string>{"0.9.1", "0.9.2-beta"}));  // kept as written
  EXPECT_TRUE(p->reject_unversioned);
  // latestApp is taken as any string, unlike minApp, which must read as a version.
  EXPECT_EQ(p->latest_app, "not checked");
  EXPECT_EQ(p->disabled_caps, (std::vector<std::string>{"quic", ""}));
}

// For minApp null counts as absent, while an empty map stays set but names no platform.
TEST(VersionPolicyReader, NullAndEmptyMapGiveNoMinimum) {
  auto null_min = parse_version_policy(R"({"minApp":null,"graceUntil":null})");
  ASSERT_TRUE(null_min);
  EXPECT_FALSE(null_min->min_app);
  auto empty_map = parse_version_policy(R"({"minApp":{}})");
  ASSERT_TRUE(empty_map);
  EXPECT_EQ(empty_map->min_app, (PerPlatform{std::map<std::string, std::string>{}}));
}

// These fail on shape alone. Null is a fault for notice although minApp accepts it, and text after
// the closing brace is a fault too.
TEST(VersionPolicyReader, BadJsonFaults) {
  for (std::string_view text : {"null", "5", "\"1.2\"", "[]", "{", "{} x", "{\"notice\":null}", "{\"minApp\":5}",
                                "{\"minApp\":[\"1.0\"]}", "{\"minApp\":{\"windows\":1}}", "{\"rejectUnversioned\":1}",
                                "{\"blockedApps\":\"1.0\"}", "{\"version\":\"1.0\"}", "{\"notice\":\"a\",\"notice\":\"b\"}",
                                "not json"})
    EXPECT_THAT(error_of(text), StartsWith("QUARN_VERSION_POLICY: bad JSON: ")) << text;
}

TEST(VersionPolicyReader, FaultTexts) {
  // Column 12 is the closing brace, just past the 5 in column 11.
  EXPECT_EQ(error_of(R"({"minApp":5})"),
            "QUARN_VERSION_POLICY: bad JSON: data did not match any variant of untagged enum PerPlatform at line 1 "
            "column 12");
  EXPECT_EQ(error_of(R"({"version":"1"})"),
            "QUARN_VERSION_POLICY: bad JSON: unknown field `version`, expected one of `minApp`, `graceUntil`, "
            "`blockedApps`, `rejectUnversioned`, `latestApp`, `updateUrl`, `notice`, `disabledCaps` at line 1 "
            "column 12");
  EXPECT_THAT(error_of(R"({"notice":"a","notice":"b"})"), HasSubstr("duplicate field `notice`"));
  EXPECT_THAT(error_of("null"), HasSubstr("invalid type: null, expected struct VersionPolicy"));
  EXPECT_EQ(error_of(R"({"minApp":"1"})"), "QUARN_VERSION_POLICY: minApp is not a version: 1");
  EXPECT_EQ(error_of(R"({"graceUntil":"soon"})"), "QUARN_VERSION_POLICY: graceUntil is not RFC 3339: soon");
  // Platform keys are case-sensitive: "Windows" is unknown although "windows" is in the list.
  EXPECT_EQ(error_of(R"({"minApp":{"Windows":"1.0"}})"),
            "QUARN_VERSION_POLICY: minApp has unknown platform key Windows (known: "
            "windows/linux/macos/android/ios/other/*)");
  // Keys are walked in byte order: android's bad value comes before the unknown zzz.
  EXPECT_EQ(error_of(R"({"minApp":{"zzz":"1.0","android":"x"}})"),
            "QUARN_VERSION_POLICY: minApp for android is not a version: x");
  // The date has the right form but names a day that does not exist. A fault inside a map also
  // tells the platform it belongs to.
  EXPECT_EQ(error_of(R"({"graceUntil":{"ios":"2024-02-30"}})"),
            "QUARN_VERSION_POLICY: graceUntil for ios is not RFC 3339: 2024-02-30");
  EXPECT_EQ(error_of(R"({"blockedApps":["1.0","nope"]})"),
            "QUARN_VERSION_POLICY: blockedApps entry is not a version: nope");
  // Both minApp and a blocked entry are wrong: only the minApp fault is told.
  EXPECT_EQ(error_of(R"({"blockedApps":["nope"],"minApp":"x"})"), "QUARN_VERSION_POLICY: minApp is not a version: x");
}

}  // namespace
}  // namespace quarn::hub
