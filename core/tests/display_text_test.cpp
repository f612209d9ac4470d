/*
 * Tables for escaping text before it is shown and for printing byte counts. Control, zero-width
 * and direction characters become visible escapes in lowercase hex without leading zeros, while
 * accented letters, CJK and emoji pass through. The line variant keeps line feeds as they are, and
 * sizes are printed in one of three unit modes.
 */
#include "core/display_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quarn {
namespace {

TEST(EscapeUnsafeChars, EscapesEverythingThatCouldMoveOrHideText) {
  struct Case {
    std::string in, out;
  };
  // U+202E reverses what follows on screen, so evil, the mark and txt.exe would show as
  // evilexe.txt. The bom literal is split in two because \xbf followed directly by b would be read
  // as one longer hex escape.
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
  // Only the line feed counts as a break. A carriage return is escaped even before one, since on a
  // terminal it could send the cursor back over text already shown.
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

// Each row: the count, then its text in decimal, gigabyte and binary units. Decimal units never
// hold a binary value (1 GiB is 1.1 GB), and only binary units are named KiB to TiB.
TEST(FormatSize, OneRuleInEachUnitMode) {
  struct Case {
    std::uint64_t bytes;
    const char* decimal;
    const char* gigabytes;
    const char* binary;
  };
  constexpr std::uint64_t GIB = 1ull << 30;
  // The unit is chosen before rounding, so 999'999 prints as 1000.0 KB and not 1.0 MB. Gigabyte
  // mode follows the decimal text below 10'000'000 bytes, where 0.01 GB begins. Terabytes are the
  // largest unit, so bigger counts just grow: UINT64_MAX is about 2 to the power of 64, and
  // divided by 2 to the power of 40 it gives 16777216.0 TiB.
  const Case cases[] = {
      {0, "0 B", "0 B", "0 B"},
      {999, "999 B", "999 B", "999 B"},
      {1000, "1.0 KB", "1.0 KB", "1000 B"},
      {1023, "1.0 KB", "1.0 KB", "1023 B"},
      {1024, "1.0 KB", "1.0 KB", "1.0 KiB"},
      {999'999, "1000.0 KB", "1000.0 KB", "976.6 KiB"},
      {9'999'999, "10.0 MB", "10.0 MB", "9.5 MiB"},
      {10'000'000, "10.0 MB", "0.01 GB", "9.5 MiB"},
      {314'572'800, "314.6 MB", "0.31 GB", "300.0 MiB"},
      {GIB, "1.1 GB", "1.07 GB", "1.0 GiB"},
      {1'000'000'000'000'000, "1000.0 TB", "1000000.00 GB", "909.5 TiB"},
      {1ull << 50, "1125.9 TB", "1125899.91 GB", "1024.0 TiB"},
      {UINT64_MAX, "18446744.1 TB", "18446744073.71 GB", "16777216.0 TiB"},
  };
  for (const Case& c : cases) {
    // Without a mode the result must equal that of SizeUnits::Decimal.
    EXPECT_EQ(format_size(c.bytes), c.decimal) << c.bytes;
    EXPECT_EQ(format_size(c.bytes, SizeUnits::Decimal), c.decimal) << c.bytes;
    EXPECT_EQ(format_size(c.bytes, SizeUnits::Gigabytes), c.gigabytes) << c.bytes;
    EXPECT_EQ(format_size(c.bytes, SizeUnits::Binary), c.binary) << c.bytes;
  }
}

}  // namespace
}  // namespace quarn
