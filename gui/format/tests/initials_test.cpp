// Round avatars without a picture: the letters taken from a display name and the colour it picks.
#include "gui/format/initials.hpp"

#include <gtest/gtest.h>

namespace quarn::gui {
namespace {

TEST(AvatarInitials, LettersFromTheFirstTwoWords) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"ann <ann@x>", "AA"},
      {"ann", "A"},
      {"  ann   lee  moss ", "AL"},
      {"4711", "4"},
      {"42 7", "47"},
      {"!!! ???", "?"},
      {"", "?"},
      {"\u00dfa b", "SS"},  // the upper-case form of ß is two letters
      {"\u00df", "SS"},
      {"(ann) (lee)", "AL"},
      {"- ann", "A"},  // a word yielding nothing still counts as one of the two
      {"\u0438\u0432\u0430\u043d \u043f\u0435\u0442\u0440\u043e\u0432", "\u0418\u041f"},   // иван петров
      {"\u03b5\u03bb\u03ad\u03bd\u03b7 \u03c3\u03bf\u03c6\u03af\u03b1", "\u0395\u03a3"},   // ελένη σοφία
      {"\u5f20\u4f1f", "\u5f20"},                                                         // one word
      {"ann\u00a0lee", "AL"},   // no-break space parts words
      {"ann\u2003lee", "AL"},   // so does an em space
  };
  for (const auto& c : cases) EXPECT_EQ(avatar_initials(c.name), c.want) << c.name;
}

TEST(AvatarInitials, ColourIndexFromTheNameBytes) {
  const struct {
    const char* name;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"ab", 5},
      {"ann <ann@x>", 6},
      {"abcdefghijklmnopqrstuvwxyz", 1},
      {"\u00e9", 2},  // bytes above 0x7F count unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(avatar_colour_index(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace quarn::gui
