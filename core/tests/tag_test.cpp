/*
 * Checks how tags are normalized, matched against reserved names and given a suffix, with tables
 * that pair each input with its expected result.
 */
#include "core/tag.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(NormalizeTag, GivesTheCanonicalFormOrTheFirstRuleBroken) {
  struct Accepted {
    std::string in, out;
  };
  const Accepted accepted[] = {
      {"@Alice_1", "alice_1"},
      {"ALICE", "alice"},
      {"abc", "abc"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {"a_1", "a_1"},
  };
  for (const auto& c : accepted) EXPECT_EQ(normalize_tag(c.in).value(), c.out) << c.in;

  struct Refused {
    std::string in, reason;
  };
  // The rows fix the order of the checks: empty, characters, length, first letter. So "1a", which
  // breaks two rules, is reported as too short, and "1abc" reaches the last check.
  const Refused refused[] = {
      {"", "empty"},
      {"@", "empty"},
      {"@@x", "invalid character"},  // only one "@" is dropped
      {"a!", "invalid character"},   // the character rule wins over the length rule
      {"a b", "invalid character"},
      {" abc", "invalid character"},  // nothing is trimmed
      {"a-b", "invalid character"},
      {"caf\xc3\xa9", "invalid character"},
      {"ab", "too short"},
      {"1a", "too short"},  // length before the first letter
      {std::string(33, 'a'), "too long"},
      {"1abc", "must start with a letter"},
      {"_abc", "must start with a letter"},
  };
  for (const auto& c : refused) {
    auto r = normalize_tag(c.in);
    // Stops here on an accepted tag, since error() needs a refused result.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.reason) << c.in;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << c.in;
  }
}

TEST(ReservedTag, MatchesWholeNamesIgnoringAsciiCase) {
  struct Case {
    std::string name;
    bool reserved;
  };
  // "@admin" is not reserved: no "@" is dropped here, unlike in normalize_tag.
  const Case cases[] = {
      {"Admin", true},  {"QUARN", true},  {"me", true},      {"anonymous", true}, {"bot", true},
      {"admins", false}, {"adm", false},  {"@admin", false}, {"", false},         {"alice", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reserved_tag(c.name), c.reserved) << c.name;
}

TEST(TagWithSuffix, CutsOnlyWhatDoesNotFitAndNeverLeavesUnderscoresAtTheCut) {
  struct Case {
    std::string base, suffix, out;
  };
  // The third row: one suffix character leaves 31 for the base, the cut gives 29 letters and "__",
  // and dropping the underscores leaves 30 characters in all. "bob_" needs no cut, so its
  // underscore stays.
  const Case cases[] = {
      {std::string(30, 'a'), "07", std::string(30, 'a') + "07"},
      {std::string(32, 'a'), "7", std::string(31, 'a') + "7"},
      {std::string(29, 'a') + "__b", "7", std::string(29, 'a') + "7"},
      {std::string(32, '_'), "_1", "_1"},
      {"bob_", "07", "bob_07"},
      {"bob", "_1", "bob_1"},
  };
  for (const auto& c : cases) {
    const auto out = tag_with_suffix(c.base, c.suffix);
    EXPECT_EQ(out, c.out) << c.base << " + " << c.suffix;
    EXPECT_LE(out.size(), TAG_MAX_LEN);
  }
}

}  // namespace
}  // namespace quarn
