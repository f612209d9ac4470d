/*
 * Checks how policy text becomes a policy, a refusal or neither, and how a policy is written back
 * as JSON. The loading cases go through a helper that gathers the console's error lines, so they
 * can check the result together with what was printed. The writing cases compare compact and
 * indented output with exact strings, and the last one parses both forms again to see that nothing
 * was lost.
 */
#include "signal-server/policy/policy_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

struct Loaded {
  LoadedPolicy result;
  std::string err;
};

// The console's first callback gathers its lines in err, each with a newline, and the second drops
// what it gets. The callback refers to the local l, so the console must not outlive this call.
Loaded load(std::optional<std::string> text) {
  Loaded l;
  Console console{[&](std::string_view line) { l.err.append(line).append("\n"); }, [](std::string_view) {}};
  l.result = load_version_policy(text, console);
  return l;
}

// A missing text is no fault: there is neither a policy nor a refusal, and nothing is printed.
TEST(LoadVersionPolicy, NoTextNoPolicy) {
  auto l = load(std::nullopt);
  EXPECT_FALSE(l.result.policy);
  EXPECT_FALSE(l.result.refusal);
  EXPECT_EQ(l.err, "");
}

TEST(LoadVersionPolicy, UnknownKeyIsDroppedWithAWarning) {
  auto l = load(R"({"minApp":"1.2","hardAfter":"2030-01-01","notice":"n"})");
  ASSERT_TRUE(l.result.policy);
  EXPECT_FALSE(l.result.refusal);
  EXPECT_EQ(l.result.policy->notice, "n");
  // Column 29 is the first character after the colon of hardAfter: the key with its quotes fills
  // columns 17 to 27 and the colon is 28.
  EXPECT_EQ(l.err,
            "quarn-signal: WARNING — QUARN_VERSION_POLICY contains field(s) this build does not know; enforcing the "
            "recognized subset. This is a newer-schema config after a rollback, or a typo — verify with "
            "`quarn-signal -validate-policy`. (QUARN_VERSION_POLICY: bad JSON: unknown field `hardAfter`, expected "
            "one of `minApp`, `graceUntil`, `blockedApps`, `rejectUnversioned`, `latestApp`, `updateUrl`, `notice`, "
            "`disabledCaps` at line 1 column 29)\n");
}

// Dropping an unknown key helps only if the rest is valid. In the first case minApp is bad as
// well, and the refusal still names hardAfter, the fault met first. Refusals are returned, not
// printed, so err stays empty.
TEST(LoadVersionPolicy, RefusalsKeepTheFirstMessage) {
  struct Case {
    std::string text;
    std::string refusal_prefix;
  };
  const Case cases[] = {
      {R"({"hardAfter":"x","minApp":"bad"})", "QUARN_VERSION_POLICY: bad JSON: unknown field `hardAfter`"},
      {"not json", "QUARN_VERSION_POLICY: bad JSON: "},
      {R"(["minApp"])", "QUARN_VERSION_POLICY: bad JSON: invalid type: sequence"},
      {R"({"minApp":"bad"})", "QUARN_VERSION_POLICY: minApp is not a version: bad"},
      {R"({"notice":"a","notice":"b"})", "QUARN_VERSION_POLICY: bad JSON: duplicate field `notice`"},
  };
  for (const auto& c : cases) {
    auto l = load(c.text);
    EXPECT_FALSE(l.result.policy) << c.text;
    ASSERT_TRUE(l.result.refusal) << c.text;
    EXPECT_THAT(*l.result.refusal, ::testing::StartsWith(c.refusal_prefix)) << c.text;
    EXPECT_EQ(l.err, "") << c.text;
  }
}

// The input has its keys out of order. Output follows a fixed order, map keys are sorted with *
// before letters, and the empty blockedApps is left out while a false rejectUnversioned is
// written.
TEST(PolicyJson, KeyOrderAndOmissions) {
  auto l = load(R"({"disabledCaps":["quic"],"notice":"say \"hi\"","rejectUnversioned":false,"blockedApps":[],
                    "graceUntil":{"windows":"2030-01-01","*":"2031-01-01"},"minApp":"1.2"})");
  ASSERT_TRUE(l.result.policy);
  EXPECT_EQ(policy_json(*l.result.policy),
            R"({"minApp":"1.2","graceUntil":{"*":"2031-01-01","windows":"2030-01-01"},"rejectUnversioned":false,)"
            R"("notice":"say \"hi\"","disabledCaps":["quic"]})");
  EXPECT_EQ(policy_json_pretty(*l.result.policy),
            "{\n"
            "  \"minApp\": \"1.2\",\n"
            "  \"graceUntil\": {\n"
            "    \"*\": \"2031-01-01\",\n"
            "    \"windows\": \"2030-01-01\"\n"
            "  },\n"
            "  \"rejectUnversioned\": false,\n"
            "  \"notice\": \"say \\\"hi\\\"\",\n"
            "  \"disabledCaps\": [\n"
            "    \"quic\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(policy_json(VersionPolicy{}), R"({"rejectUnversioned":false})");
  VersionPolicy empty_map;
  // An empty map is a set value, unlike an absent one, so minApp is written, as {} on one line
  // even in the indented form.
  empty_map.min_app = PerPlatform{std::map<std::string, std::string>{}};
  EXPECT_EQ(policy_json_pretty(empty_map), "{\n  \"minApp\": {},\n  \"rejectUnversioned\": false\n}");
}

// The notice holds a non-ASCII letter and a newline, so the writer must escape the newline again
// for the text to parse.
TEST(PolicyJson, WrittenFormReadsBackToTheSamePolicy) {
  auto p = parse_version_policy(R"({"minApp":{"linux":"1.0","*":"0.9"},"blockedApps":["0.1.0"],
    "rejectUnversioned":true,"latestApp":"2.0","updateUrl":"https://u","notice":"\u00e9\n","disabledCaps":["a"]})");
  ASSERT_TRUE(p);
  for (const auto& text : {policy_json(*p), policy_json_pretty(*p)}) {
    auto again = parse_version_policy(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *p);
  }
}

}  // namespace
}  // namespace quarn::hub
