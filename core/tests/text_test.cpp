/*
 * Checks the UTF-8 helpers on valid, malformed and blank-edged text, written as raw bytes.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

TEST(Utf16Length, CountsSurrogatePairsAndRejectsBadUtf8) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);  // é €
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);      // U+1F600
  // Among them are overlong forms (C0 80 for U+0000), a surrogate (ED A0 80) and a value past
  // U+10FFFF (F4 90 80 80).
  for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(utf16_length(bad)) << bad;
}

TEST(TrimWhiteSpace, RemovesUnicodeBlanksOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \xE2\x80\x83"), "x y");  // ends with an em space
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("\xC2\x85\xC2\xA0"), "");
  EXPECT_EQ(trim_white_space("x\xFF "), "x\xFF");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80" "a b" "\xE2\x80\xA8"), "a b");  // U+3000, U+2028
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(ToValidUtf8, ReplacesStrayBytes) {
  // The literal is split because "b" is a hex digit and would join the \xFF escape.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xC3\xA9"), "a\xEF\xBF\xBD" "b\xC3\xA9");
}

}  // namespace
