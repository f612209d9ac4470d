#pragma once
// Signing keys made at run time and compact JSON Web Tokens signed with them, for tests of token
// verifiers: RS256 with an RSA key (also published as a JSON Web Key), ES256 and HS256 for the
// algorithms a verifier must refuse.

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace quarn::testing {

// base64url without padding.
std::string b64url(std::string_view bytes);

class RsaSigner {
 public:
  explicit RsaSigner(int bits = 2048);
  ~RsaSigner();
  RsaSigner(const RsaSigner&) = delete;
  RsaSigner& operator=(const RsaSigner&) = delete;

  bool ok() const { return key_ != nullptr; }
  // {"kty":"RSA","kid":..,"use":"sig","alg":"RS256","n":..,"e":..}
  std::string jwk(std::string_view kid) const;
  // b64url(header).b64url(payload).b64url(RSASSA-PKCS1-v1_5 SHA-256 signature)
  std::string token(std::string_view header_json, std::string_view payload_json) const;
  // A bare signature of `data`, for comparing with a verifier's cost.
  std::string sign(std::string_view data) const;
  // The public key as DER SubjectPublicKeyInfo.
  std::string public_der() const;

 private:
  ::evp_pkey_st* key_ = nullptr;
};

// ES256 with a fresh P-256 key (raw r||s signature, as JWS has it).
std::string es256_token(std::string_view header_json, std::string_view payload_json);
// HS256 with `secret`.
std::string hs256_token(std::string_view secret, std::string_view header_json, std::string_view payload_json);

}  // namespace quarn::testing
