// The hub's clock, its e-mail plausibility test and the JSON error body.
#include "signal-server/helpers.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

using namespace std::chrono_literals;

TEST(HubHelpers, UnixSecondsTruncateAndNeverGoNegative) {
  const std::chrono::system_clock::time_point epoch{};
  // Times before the epoch clamp to zero; a negative count turned unsigned would be a huge number
  // instead.
  EXPECT_EQ(unix_seconds(epoch - 24h * 365), 0u);
  EXPECT_EQ(unix_seconds(epoch - 1ms), 0u);
  // The fraction is cut, not rounded: 1999 ms gives 1, not 2.
  EXPECT_EQ(unix_seconds(epoch + 1999ms), 1u);
  EXPECT_EQ(unix_seconds(epoch + 1700000000s + 999ms), 1700000000u);
  const auto now = unix_now();
  // This depends on the machine's clock being set past that moment.
  EXPECT_GT(now, 1700000000u);
}

TEST(HubHelpers, ErrorBodyEscapes) {
  struct Case {
    std::string message;
    std::string body;
  };
  // The literal "a\x01" "b" is split because a hex escape takes every hex digit that follows, so
  // an unsplit b would become part of it.
  for (const auto& c : std::initializer_list<Case>{
           {"", R"({"error":""})"},
           {"\"\n", R"({"error":"\"\n"})"},
           {std::string("a\x01" "b", 3), R"({"error":"a\u0001b"})"},
           {"\b\t\f\r\\/", R"({"error":"\b\t\f\r\\/"})"},
           {"\x1f", R"({"error":"\u001f"})"},
           {"em — dash, é, \x7f", "{\"error\":\"em — dash, é, \x7f\"}"},
       }) {
    EXPECT_EQ(json_error_body(c.message), c.body) << c.message;
  }
  // The smallest reply body: the object with an empty string is twelve bytes.
  EXPECT_EQ(json_error_body("").size(), 12u);
}

TEST(HubHelpers, LooksLikeEmail) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string two_byte;
  // With "@b.c" this makes 396 bytes but 200 characters, so the row passes only if the length
  // limit counts characters.
  for (int i = 0; i < 196; ++i) two_byte += "é";
  const std::string long_local(250, 'a');
  // What passes has at least one character before an '@', a dot somewhere after it, no whitespace,
  // Unicode spaces included, and at most 254 characters. Further '@' signs and misplaced dots are
  // accepted.
  for (const auto& c : std::initializer_list<Case>{
           {"a@b.c", true},
           {"a@.", true},
           {"a@b@c.d", true},
           {"a@b.c@", true},
           {".a@b..c.", true},
           {"\"q\"@b.c", true},
           {"@b.c", false},
           {"ab.c@", false},
           {"a@bc", false},
           {"ab.c", false},
           {"", false},
           {"a b@c.d", false},
           {"a@b.c\t", false},
           {"a@b.c\xc2\xa0", false},      // U+00A0
           {"a@b.c\xe3\x80\x80", false},  // U+3000
           {"a@b.c\xe2\x80\xa8", false},  // U+2028
           {long_local + "@b.c", true},   // 254 characters
           {long_local + "a@b.c", false}, // 255
           {two_byte + "@b.c", true},     // 200 characters in 396 bytes
       }) {
    EXPECT_EQ(looks_like_email(c.text), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace quarn::hub
