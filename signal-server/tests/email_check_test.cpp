// The e-mail plausibility test.
#include "signal-server/portal/email_check.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace quarn::hub {
namespace {

TEST(HubHelpers, LooksLikeEmail) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string two_byte;
  for (int i = 0; i < 196; ++i) two_byte += "é";
  const std::string long_local(250, 'a');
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
