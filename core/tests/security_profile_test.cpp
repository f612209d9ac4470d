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
  set_enforce_verification(false);
  set_security_profile(SecurityProfile::Standard);
  EXPECT_FALSE(verification_required());
  set_security_profile(SecurityProfile::Simple);
  EXPECT_FALSE(verification_required());
  set_security_profile(SecurityProfile::Paranoid);
  EXPECT_TRUE(verification_required());
  EXPECT_EQ(security_profile(), SecurityProfile::Paranoid);
  set_security_profile(SecurityProfile::Simple);
  set_enforce_verification(true);
  EXPECT_TRUE(verification_required());
  set_enforce_verification(false);
  set_security_profile(SecurityProfile::Standard);
}

}  // namespace
