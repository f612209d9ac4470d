/*
 * Checks from one table how whole paths and single segments are percent-encoded, byte by byte with
 * uppercase hex, and then which segments are refused.
 */
#include "core/percent_encode.hpp"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

struct EncodeCase {
  std::string_view text;
  std::string_view path;     // percent_encode_path
  std::string_view segment;  // percent_encode_segment
};

TEST(PercentEncode, PathsKeepSlashesSegmentsDoNot) {
  const EncodeCase cases[] = {
      {"", "", ""},
      {"a b/ü.txt", "a%20b/%C3%BC.txt", "a%20b%2F%C3%BC.txt"},
      {"x&y=z?#%", "x%26y%3Dz%3F%23%25", "x%26y%3Dz%3F%23%25"},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"../up", "../up", "..%2Fup"},
      {"+\x7f\xff", "%2B%7F%FF", "%2B%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_path(c.text), c.path) << c.text;
    // A segment may not be empty, so that row applies to paths only.
    if (c.text.empty()) continue;
    auto seg = percent_encode_segment(c.text);
    ASSERT_TRUE(seg) << c.text;
    EXPECT_EQ(*seg, c.segment) << c.text;
  }
}

// Dots are left unescaped, so encoding could not stop "." or ".." from being resolved as path
// steps; "..." has no such meaning.
TEST(PercentEncode, SegmentsThatNameARouteOrItsParentAreRefused) {
  for (std::string_view text : {"", ".", ".."}) {
    auto seg = percent_encode_segment(text);
    ASSERT_FALSE(seg) << text;
    EXPECT_EQ(seg.error().kind, ErrorKind::Invalid);
  }
  EXPECT_EQ(percent_encode_segment("...").value(), "...");
}

}  // namespace
