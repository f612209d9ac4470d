#pragma once
// The signed-in account of a daemon test: the token stored as a sign-in stores it, in the
// in-process daemon's configuration folder, so the routes find it as they find a real one.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "core/auth/token_store.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::webd::test {

// A token for `sub` on `plan`, valid for an hour, from `key`.
inline std::string account_token(const quarn::testing::RsaSigner& key, const std::string& issuer,
                                 const std::string& audience, const std::string& sub, const std::string& plan) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  return key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                   fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","plan":"{}"}})", issuer, audience, exp,
                               sub, plan));
}

inline void sign_in(const std::string& token, const std::string& issuer) {
  auto saved = quarn::testing::store_sign_in(token, issuer);
  ASSERT_TRUE(saved) << saved.error().message;
}

inline void sign_out() {
  auto out = auth::sign_out();
  ASSERT_TRUE(out) << out.error().message;
}

}  // namespace quarn::webd::test
