#pragma once
// The records of the sign-in client and their JSON forms: the stored sign-in, the identity
// provider's discovery document, device-authorization and token answers, OAuth error bodies and the
// claims read (unverified) from the provider's tokens. Claims are for display only: nothing here
// checks a signature, so no access decision may rest on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::auth {

// Who is signed in, as a sign-in, a refresh or the start-up read hands it back.
struct SignedInProfile {
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  friend bool operator==(const SignedInProfile&, const SignedInProfile&) = default;
};

using TokenClaims = SignedInProfile;

// The sign-in record kept in the credential store (entry "tokens" of "quarn.auth"). It never
// holds an access token.
struct Stored {
  std::string refresh_token;
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::string issuer;
  std::string client_id;

  SignedInProfile profile() const { return {subject, username, email, picture, plan}; }
  friend bool operator==(const Stored&, const Stored&) = default;
};

// Compact JSON, members in fixed order, absent optional members as null.
std::string encode_stored(const Stored& s);
// Members in any order, unknown ones ignored; a repeated member or trailing text fails. The error
// is the JSON reader's description ("missing field `issuer` at line 1 column 80").
Result<Stored> decode_stored(std::string_view text);

// The access token a refresh or a sign-in obtained, kept beside the record (entry "access" of
// "quarn.auth") so that the other programs of the sign-in take it instead of refreshing again. It
// belongs to the refresh token it came with: `grant` is that token's SHA-256 in hex, so a record
// rewritten by a later sign-in or refresh never serves an older answer's token.
struct SharedAccess {
  std::string access_token;
  std::uint64_t expiry = 0;  // whole Unix seconds; served while now < expiry
  std::string grant;
  friend bool operator==(const SharedAccess&, const SharedAccess&) = default;
};
std::string encode_shared_access(const SharedAccess& a);
Result<SharedAccess> decode_shared_access(std::string_view text);

// The identity provider's settings for one sign-in.
struct OidcConfig {
  std::string issuer;  // never ends in "/"
  std::string client_id;
};

struct Discovery {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> device_authorization_endpoint;
};
Result<Discovery> decode_discovery(std::string_view text);

// The token endpoint's answer, for every grant.
struct TokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};
Result<TokenResponse> decode_token_response(std::string_view text);

// The device-authorization endpoint's answer; `expires_in` and `interval` as sent (none when absent
// or null).
struct DeviceAuth {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> interval;
};
Result<DeviceAuth> decode_device_auth(std::string_view text);

// "error: error_description", or just "error" without a description; none when the body is not an
// OAuth error object.
std::optional<std::string> oauth_error_message(std::string_view body);

// The claims of a JSON Web Token's payload, without verifying anything; none when the token is not
// a JWT with a strict base64url (unpadded) JSON object payload.
std::optional<TokenClaims> decode_token_claims(std::string_view token);

}  // namespace quarn::auth
