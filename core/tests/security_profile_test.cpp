#include "core/settings/security_profile.hpp"

#include <gtest/gtest.h>

using namespace quarn;

namespace {

TEST(SecurityProfile, ExactWordsOnly) {
  EXPECT_EQ(parse_security_profile("simple"), SecurityProfile::Simple);
  EXPECT_EQ(parse_security_profile("standard"), SecurityProfile::Standard);
  EXPECT_EQ(parse_security_profile("paranoid"), SecurityProfile::Paranoid);
  for (const char* word : {"Simple", " simple", "simple ", "PARANOID", "Paranoid", "", "strict"})
    EXPECT_FALSE(parse_security_profile(word)) << word;
  EXPECT_EQ(static_cast<int>(SecurityProfile::Paranoid), 2);
}

TEST(SecurityProfile, VerificationRequiredForParanoidOrTheSwitch) {
  struct Case {
    SecurityProfile level;
    bool enforce;
    bool required;
  };
  const Case cases[] = {{SecurityProfile::Simple, false, false},  {SecurityProfile::Standard, false, false},
                        {SecurityProfile::Paranoid, false, true}, {SecurityProfile::Simple, true, true},
                        {SecurityProfile::Standard, true, true},  {SecurityProfile::Paranoid, true, true}};
  for (const Case& c : cases) {
    const SecurityOptions options{c.level, c.enforce};
    EXPECT_EQ(options.verification_required(), c.required) << static_cast<int>(c.level) << " " << c.enforce;
    EXPECT_EQ(options.direct_only(), c.level == SecurityProfile::Paranoid);
  }
}

}  // namespace
