#include "core/display_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(EscapeUnsafeChars, EscapesEverythingThatCouldMoveOrHideText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\nb", "a\\u{a}b"},
      {"tab\there", "tab\\u{9}here"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"next\xc2\x85line", "next\\u{85}line"},            // U+0085
      {"zero\xe2\x80\x8bwidth", "zero\\u{200b}width"},    // U+200B
      {"rlm\xe2\x80\x8f", "rlm\\u{200f}"},                // U+200F
      {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},  // U+202E
      {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso\\u{2066}x\\u{2069}"},
      {"\xef\xbb\xbf" "bom", "\\u{feff}bom"},             // U+FEFF
      {"caf\xc3\xa9", "caf\xc3\xa9"},                      // é unchanged
      {"\xe6\x96\x87\xe4\xbb\xb6", "\xe6\x96\x87\xe4\xbb\xb6"},  // CJK unchanged
      {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},     // emoji unchanged
      {"\xe2\x80\x8e", "\\u{200e}"},
      {"\xe2\x80\x8a", "\xe2\x80\x8a"},                    // U+200A hair space is just a space
      {"bad\xff", "bad\xef\xbf\xbd"},                      // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(escape_unsafe_chars(c.in), c.out) << c.in;
}

TEST(EscapeUnsafeLines, KeepsTheLineBreaksAndEscapesEachLine) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"one\ntwo", "one\ntwo"},
      {"\n\nend\n", "\n\nend\n"},
      {"bob\xe2\x80\xaegnp.exe\nnext", "bob\\u{202e}gnp.exe\nnext"},
      {"a\r\nb\tc", "a\\u{d}\nb\\u{9}c"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_unsafe_lines(c.in), c.out) << c.in;
}

TEST(FormatSize, UsesBinaryUnitsUpToTerabytes) {
  EXPECT_EQ(format_size(0), "0 B");
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.0 KB");
  EXPECT_EQ(format_size(1536), "1.5 KB");
  EXPECT_EQ(format_size(1048575), "1024.0 KB");
  EXPECT_EQ(format_size(1048576), "1.0 MB");
  EXPECT_EQ(format_size(3ull << 30), "3.0 GB");
  EXPECT_EQ(format_size(1ull << 40), "1.0 TB");
  EXPECT_EQ(format_size(1ull << 50), "1024.0 TB");
}

}  // namespace
}  // namespace quarn
