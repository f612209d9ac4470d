/*
 * Checks generated codes, in base32 and in words, for their shape, their alphabet and the absence
 * of repeats, and the word list for its size and order.
 */
#include "core/code.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace quarn;

TEST(GenerateCode, ThirtyBase32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto code = generate_code();
    ASSERT_EQ(code.size(), 30u);
    EXPECT_EQ(code.find_first_not_of(BASE32_ALPHABET), std::string::npos) << code;
    seen.insert(code);
  }
  // The set drops repeats, so 200 entries mean that all codes differ. Thirty characters of five
  // bits make a chance repeat practically impossible.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GenerateCode, UsesEveryCharacter) {
  std::set<char> chars;
  for (int i = 0; i < 100; ++i)
    for (char c : generate_code()) chars.insert(c);
  // 3000 random characters leave practically no chance of missing one of the 32.
  EXPECT_EQ(chars.size(), 32u);
}

TEST(WordList, EmbeddedInStandardOrder) {
  const auto words = bip39_english_words();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  for (auto w : words) EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

TEST(GenerateWordCode, TwelveListWordsJoinedByHyphen) {
  const auto words = bip39_english_words();
  const std::set<std::string_view> list(words.begin(), words.end());
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto code = generate_word_code();
    std::stringstream ss(code);
    std::string w;
    int n = 0;
    // Splitting at hyphens is unambiguous because the list's words hold only the letters a to z.
    while (std::getline(ss, w, '-')) {
      EXPECT_TRUE(list.count(w)) << w;
      ++n;
    }
    EXPECT_EQ(n, 12) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 50u);
}
