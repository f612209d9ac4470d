// The room-code rule: lengths before characters, and which characters pass.
#include <gtest/gtest.h>

#include <string>

#include "webd/session/room_code.hpp"

namespace quarn::webd {
namespace {

// The messages are compared in full. This one names the length it found, so it fits only the
// 25-character case; the empty code spells out its own text.
constexpr const char* TOO_SHORT_25 = "code is too short for a public signaling server: have 25 chars, need at least 26";
constexpr const char* TOO_LONG = "code is too long: max 120 chars";
constexpr const char* BAD_CHARS = "code may only contain letters, digits, '-' and '_'";

// Both limits are inclusive: 26 and 120 characters pass, 25 and 121 do not. The codes with a bad
// character are 27 characters or more, so they get past the length check and fail for the
// character alone.
TEST(RoomCode, LengthsComeFirstThenCharacters) {
  struct Case {
    std::string code;
    const char* refusal;  // none: accepted
  };
  // Twelve words with eleven hyphens make 78 characters, well inside the limits.
  const std::string words12 = "ripple-lunar-harbor-velvet-quartz-meadow-ember-falcon-tundra-orbit-cedar-prism";
  const Case cases[] = {
      {std::string(25, 'a'), TOO_SHORT_25},
      {std::string(26, 'a'), nullptr},
      {std::string(120, 'Z'), nullptr},
      {std::string(121, 'a'), TOO_LONG},
      {std::string(120, 'a') + " ", TOO_LONG},  // lengths before characters
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", nullptr},  // 30 base32 characters
      {words12, nullptr},
      {"abc_DEF-0123456789-abcdefghij", nullptr},
      {"abcdefghijklm nopqrstuvwxyz", BAD_CHARS},
      {"abcdefghijklm.nopqrstuvwxyz", BAD_CHARS},
      {"abcdefghijklm/nopqrstuvwxyz", BAD_CHARS},
      {"abcdefghijklm\xC3\xA9nopqrstuvwxyz", BAD_CHARS},
      {"t#" + std::string(30, 'a'), BAD_CHARS},
      {"", "code is too short for a public signaling server: have 0 chars, need at least 26"},
  };
  for (const auto& c : cases) {
    const auto r = validate_public_code(c.code);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.code << ": " << (r ? "" : r.error().message);
      continue;
    }
    // Stops the test here on an accepted code, since the lines below read an error that would not
    // exist.
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message, c.refusal) << c.code;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  }
}

}  // namespace
}  // namespace quarn::webd
