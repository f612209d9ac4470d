/*
 * Tests how environment variables are read and how EnvOverride shadows them. The value rules take
 * an optional text directly, so tables check them without touching the environment; the named
 * readers are then checked against real setenv calls and against overrides. Overrides stack: a
 * lookup takes the newest live one that mentions the name, and falls back to the process
 * environment when none does. The later tests cover nesting, ending out of order and use from
 * other threads.
 */
#include "core/env.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace quarn;

namespace {

using Opt = std::optional<std::string>;
// U+00A0 as its two UTF-8 bytes. The rules must count it as blank although neither byte is an
// ASCII space.
constexpr const char* NBSP = "\xC2\xA0";
// 0xFF never occurs in well-formed UTF-8, so utf8_value and text_value refuse this text while
// trimmed_value passes it on.
constexpr const char* BAD_UTF8 = "ab\xFF";

// Keeps unset apart from empty: nullopt stays nullopt, while "" becomes an empty view. The view
// points into v, so v must outlive it; the callers pass a field of a live table row.
std::optional<std::string_view> view(const Opt& v) { return v ? std::optional<std::string_view>(*v) : std::nullopt; }

// The value rules, case by case: unset, empty, blank, padded, junk, not UTF-8.
struct RuleCase {
  Opt in;
  // utf8 refuses only ill-formed bytes, trimmed refuses only what is blank, and text refuses both
  // but keeps the padding of what it accepts.
  Opt utf8, trimmed, text;
};

TEST(EnvValueRules, KeepEachRuleForUnsetEmptyBlankAndJunk) {
  // The padding mixes a no-break space, a plain space and a tab. The space inside "v a" must
  // survive trimming.
  const std::string padded = std::string(NBSP) + " v a\t";
  const std::string padded_bad = std::string(" ") + BAD_UTF8 + " ";
  const RuleCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
      {" \t\n", " \t\n", std::nullopt, std::nullopt},
      {NBSP, NBSP, std::nullopt, std::nullopt},
      {padded, padded, "v a", padded},
      {"junk", "junk", "junk", "junk"},
      {BAD_UTF8, std::nullopt, BAD_UTF8, std::nullopt},
      {padded_bad, std::nullopt, BAD_UTF8, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = c.in ? "'" + *c.in + "'" : "unset";
    EXPECT_EQ(utf8_value(view(c.in)), c.utf8) << label;
    EXPECT_EQ(trimmed_value(view(c.in)), c.trimmed) << label;
    EXPECT_EQ(text_value(view(c.in)), c.text) << label;
    // No row holds a switch word, so unset, blank and junk alike read as off.
    EXPECT_FALSE(switch_value(view(c.in))) << label;
  }
}

TEST(EnvValueRules, SwitchTakesFourWordsInAnyCaseAndNothingElse) {
  // The last literal is split because a hex escape takes in all hex digits that follow: "\xA01"
  // would be one oversized escape instead of the byte A0 and the digit 1.
  for (const char* on : {"1", "on", "yes", "true", " TRUE ", "Yes\t", "oN", "\xC2\xA0" "1"})
    EXPECT_TRUE(switch_value(on)) << on;
  // An unknown word is off, not an error. Words must match whole, so "y", "yes!" and "1 1" do not
  // count.
  for (const char* off : {"0", "off", "no", "false", "2", "y", "t", "enable", "1 1", "yes!", "\xFFyes"})
    EXPECT_FALSE(switch_value(off)) << off;
}

// One plus is accepted after trimming, so " +1200\t" gives 1200 while "++1" and a lone "+" give
// nothing. Digits are decimal: "007" is 7 and "0x10" is refused. 65536 must give nothing, not wrap
// to 0.
TEST(EnvValueRules, UnsignedTakesTrimmedDigitsWithOnePlusWithinTheType) {
  struct Case {
    Opt in;
    std::optional<std::uint16_t> out;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {"  ", std::nullopt},  {"0", 0},
      {"1200", 1200},               {" +1200\t", 1200},    {"\xC2\xA0" "7", 7},   {"65535", 65535},
      {"65536", std::nullopt},      {"-1", std::nullopt},  {"++1", std::nullopt}, {"+", std::nullopt},
      {"12x", std::nullopt},        {"1 2", std::nullopt}, {"0x10", std::nullopt}, {"1\xFF", std::nullopt},
      {"1e3", std::nullopt},        {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_unsigned<std::uint16_t>(view(c.in)), c.out) << c.in.value_or("unset");
  // The widest type has no larger one to catch an overflow in, so its maximum and the number after
  // it are both checked.
  EXPECT_EQ(parse_env_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_env_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(EnvReader, ReadsTheProcessEnvironmentAtEveryCall) {
  constexpr const char* NAME = "QUARN_ENV_TEST_PROCESS";
  ::unsetenv(NAME);
  EXPECT_EQ(env_value(NAME), std::nullopt);
  EXPECT_FALSE(env_is_set(NAME));
  ::setenv(NAME, "", 1);
  // Set but empty must stay distinct from unset, which gave nullopt above.
  EXPECT_EQ(env_value(NAME), "");
  EXPECT_TRUE(env_is_set(NAME));
  ::setenv(NAME, " 5 ", 1);
  EXPECT_EQ(env_value(NAME), " 5 ");
  EXPECT_EQ(process_env_value(NAME), " 5 ");
  EXPECT_EQ(env_trimmed(NAME), "5");
  ::unsetenv(NAME);
  EXPECT_EQ(env_or_empty(NAME), "");
}

TEST(EnvReader, NamedReadersApplyTheirRuleToTheValueInForce) {
  // The nullopt for D makes the name read as unset, whatever the process environment holds.
  EnvOverride env({{"A", " on "}, {"B", BAD_UTF8}, {"C", "  "}, {"D", std::nullopt}});
  EXPECT_EQ(env_utf8("A"), " on ");
  EXPECT_EQ(env_trimmed("A"), "on");
  EXPECT_EQ(env_text("A"), " on ");
  EXPECT_TRUE(env_switch("A"));
  EXPECT_EQ(env_utf8("B"), std::nullopt);
  EXPECT_EQ(env_trimmed("B"), BAD_UTF8);
  EXPECT_EQ(env_text("C"), std::nullopt);
  // Blank still counts as set, although env_text just gave nothing for it.
  EXPECT_TRUE(env_is_set("C"));
  EXPECT_FALSE(env_is_set("D"));
  EXPECT_EQ(env_or_empty("D"), "");
}

TEST(EnvOverride, ShadowsTheEnvironmentOnlyForItsNamesAndOnlyWhileAlive) {
  constexpr const char* KEPT = "QUARN_ENV_TEST_KEPT";
  constexpr const char* HIDDEN = "QUARN_ENV_TEST_HIDDEN";
  constexpr const char* ADDED = "QUARN_ENV_TEST_ADDED";
  ::setenv(KEPT, "real", 1);
  ::setenv(HIDDEN, "real", 1);
  {
    EnvOverride env({{HIDDEN, std::nullopt}, {ADDED, "x"}});
    EXPECT_EQ(env_value(KEPT), "real");
    EXPECT_EQ(env_value(HIDDEN), std::nullopt);
    EXPECT_EQ(env_value(ADDED), "x");
    EXPECT_EQ(std::getenv(ADDED), nullptr);  // the real environment is left alone
  }
  EXPECT_EQ(env_value(HIDDEN), "real");
  EXPECT_EQ(env_value(ADDED), std::nullopt);
  ::unsetenv(KEPT);
  ::unsetenv(HIDDEN);
}

TEST(EnvOverride, NestsAndChangesInPlace) {
  EnvOverride outer({{"A", "outer"}, {"B", "outer"}});
  {
    EnvOverride inner({{"A", "inner"}});
    EXPECT_EQ(env_value("A"), "inner");
    EXPECT_EQ(env_value("B"), "outer");
    // Unset is an entry of the inner layer that hides the outer value; restore takes that entry
    // away again, so "outer" shows through.
    inner.unset("B");
    EXPECT_EQ(env_value("B"), std::nullopt);
    inner.restore("B");
    EXPECT_EQ(env_value("B"), "outer");
    inner.set("C", "");
    EXPECT_EQ(env_value("C"), "");
  }
  EXPECT_EQ(env_value("A"), "outer");
  // C existed only in the inner override and went with it.
  EXPECT_EQ(env_value("C"), std::nullopt);
  outer.set("A", "again");
  EXPECT_EQ(env_value("A"), "again");
}

TEST(EnvOverride, EndsInAnyOrder) {
  // Held by pointer so that it can end before the newer override, which plain scopes would not
  // allow.
  auto outer = std::make_unique<EnvOverride>(EnvOverride::Values{{"A", "outer"}, {"B", "outer"}});
  EnvOverride inner({{"A", "inner"}});
  outer.reset();
  EXPECT_EQ(env_value("A"), "inner");
  EXPECT_EQ(env_value("B"), std::nullopt);
}

TEST(EnvOverride, IsSeenByOtherThreads) {
  EnvOverride env({{"QUARN_ENV_TEST_THREAD", "7"}});
  std::optional<std::string> seen;
  // The override is not tied to the thread that made it. The join comes before seen is read, so
  // the two threads do not race on it.
  std::thread([&] { seen = env_value("QUARN_ENV_TEST_THREAD"); }).join();
  EXPECT_EQ(seen, "7");
}

// Readers on other threads while overrides come, change and go: every read is one of the values
// in force at some moment (the sanitizer builds check that no read races a change).
TEST(EnvOverride, ReadersOnOtherThreadsSeeWholeValuesWhileOverridesChange) {
  constexpr const char* NAME = "QUARN_ENV_TEST_RACE";
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto v = env_value(NAME);
        // No value is also legal: there is none between rounds, nor once inner has gone and only
        // the unset in env is left.
        if (v && *v != "first" && *v != "second" && *v != "") odd.fetch_add(1);
      }
    });
  for (int round = 0; round < 500; ++round) {
    EnvOverride env({{NAME, "first"}});
    env.set(NAME, "second");
    EnvOverride inner({{NAME, ""}});
    // Changes the layer under inner, which still answers with the empty value until it ends.
    env.unset(NAME);
  }
  // Must come before the joins, or the readers would loop for good.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(env_value(NAME), std::nullopt);
}

}  // namespace
