#pragma once
// An account signed in the way a sign-in stores it, in the configuration folder QUARN_CONFIG_ROOT
// names, so the programs and the daemon find it as they find a real one.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/auth/token_store.hpp"

namespace quarn::testing {

inline Result<auth::SignedInProfile> store_sign_in(const std::string& access_token, const std::string& issuer,
                                                   std::chrono::seconds lifetime = std::chrono::hours(1)) {
  auth::TokenResponse tokens;
  tokens.access_token = access_token;
  tokens.expires_in = static_cast<std::uint64_t>(lifetime.count());
  tokens.refresh_token = "refresh";
  return auth::save_login(tokens, {issuer, "quarn-native"}, std::nullopt);
}

}  // namespace quarn::testing
