#pragma once
// Short-lived TURN credentials in the TURN REST scheme: the user name is the expiry in Unix seconds
// and the password the base64 HMAC-SHA1 of it under the secret the TURN servers share with the hub.
// The settings come from the environment at every grant; the secret is never logged or kept.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signal-server/base/hub_env.hpp"
#include "signal/payload_records.hpp"

namespace quarn::hub {

inline constexpr std::uint64_t TURN_DEFAULT_TTL = 3600;

struct TurnCredentials {
  std::string username;
  std::string credential;
  friend bool operator==(const TurnCredentials&, const TurnCredentials&) = default;
};

// HMAC-SHA1 (RFC 2104) of `message` under `key`.
std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::string_view message);

// username = now + ttl in decimal (saturating at the largest 64-bit value), credential = standard
// base64 of its HMAC-SHA1 under `secret`.
TurnCredentials turn_rest_credentials(std::string_view secret, std::uint64_t ttl, std::uint64_t now);

// QUARN_TURN_TTL as read: trimmed, one optional leading "+", digits only, within 64 bits; anything
// else (absent included) gives 3600.
std::uint64_t parse_turn_ttl(const std::optional<std::string>& text);

// The grant for a seat from QUARN_TURN_URL, QUARN_TURN_SECRET and QUARN_TURN_TTL at `now`; none
// when no URL survives trimming or the secret is absent or blank.
std::optional<TurnConfig> turn_grant(const EnvLookup& env, std::uint64_t now);

// The `turn` envelope for the room `code`.
std::string turn_frame(std::string_view code, const TurnConfig& grant);

}  // namespace quarn::hub
