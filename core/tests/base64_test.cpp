/*
 * Checks base64 coding in both directions against known pairs, and that decoding refuses spellings
 * other than the canonical one.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

using namespace quarn;

namespace {
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), coded);
    EXPECT_EQ(base64_decode(coded), bytes(plain)) << coded;
  }
  // These bytes split into the six-bit values 62, 63, 62, 63, so both + and / are covered.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, RefusesEveryNonCanonicalSpelling) {
  // Zh== fails on its spare bits: h is 33, binary 100001, and the four low bits that a single byte
  // leaves over must be zero.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v",
                          "Zg==Zg==", "=Zm9", "Zm=v"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}
