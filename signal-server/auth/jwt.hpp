#pragma once
// Compact JSON Web Signatures as the hub's bearer tokens use them: header decoding, verification
// keys from JSON Web Keys, and the RS256 check of a token's signature and claims. Pure functions;
// the key cache and its fetching live in auth.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::hub {

// What a verified token yields.
struct Claims {
  std::string sub;  // empty when the token has none
  std::optional<std::string> preferred_username;
  std::optional<std::string> plan;  // the claim word as sent, neither trimmed nor lower-cased
  friend bool operator==(const Claims&, const Claims&) = default;
};

struct JwsHeader {
  std::string alg;
  std::optional<std::string> kid;
};

// The first of the token's dot-separated segments as a JWS header. Errors carry only the fault.
Result<JwsHeader> decode_jws_header(std::string_view token);

// A key ready for checking signatures (an RSA public key, or a key of another type that every
// check refuses).
class VerificationKey {
 public:
  bool is_rsa() const;
  unsigned bits() const;  // the RSA modulus size; 0 for other keys

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  friend Result<VerificationKey> verification_key(const json::Object& jwk);
  friend Result<void> verify_rs256(const VerificationKey& key, std::string_view signed_part,
                                   std::string_view signature);
};

// From a JSON Web Key: an RSA key from its base64url members `n` and `e`. Errors carry only the
// fault.
Result<VerificationKey> verification_key(const json::Object& jwk);

// RSASSA-PKCS1-v1_5 with SHA-256 over `signed_part`.
Result<void> verify_rs256(const VerificationKey& key, std::string_view signed_part, std::string_view signature);

struct TokenRules {
  std::string issuer;                   // compared exactly with `iss`
  std::optional<std::string> audience;  // when set, `aud` must be it or contain it
  std::int64_t now = 0;                 // Unix seconds
  std::int64_t leeway = 60;             // seconds a token stays good after `exp`
};

// Algorithm RS256 with an RSA key, the signature, `exp`, `iss`, `aud` and the claims record, in
// that order; `nbf` is ignored. Errors carry only the first failed check.
Result<Claims> check_token(std::string_view token, const VerificationKey& key, const TokenRules& rules);

}  // namespace quarn::hub
