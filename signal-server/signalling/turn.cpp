/*
 * Turns the TURN settings into a grant for one seat and wraps it as a signalling envelope.
 * turn_grant gathers the URLs, checks the secret and passes it on with the parsed lifetime to
 * turn_rest_credentials, which signs the expiry through hmac_sha1. No state is shared: the time
 * and the environment look-up come from the caller.
 */
#include "signal-server/signalling/turn.hpp"

#include <limits>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "signal/message.hpp"

namespace quarn::hub {

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::string_view message) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  // HMAC() hashes a key longer than the block size first, as RFC 2104 asks.
  (void)HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), out.data(), &len);
  return out;
}

TurnCredentials turn_rest_credentials(std::string_view secret, std::uint64_t ttl, std::uint64_t now) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Compares with the room left before adding, since a wrapped sum would be an expiry long past:
  // with now = MAX - 10, a ttl of 11 gives MAX.
  const std::uint64_t expiry = ttl > MAX - now ? MAX : now + ttl;
  TurnCredentials out;
  out.username = std::to_string(expiry);
  // The MAC covers the decimal text exactly as sent, so the user name must not be reformatted
  // afterwards.
  const auto mac = hmac_sha1(secret, out.username);
  // 20 bytes make 28 characters, the last one "=".
  unsigned char b64[29] = {};
  const int n = EVP_EncodeBlock(b64, mac.data(), static_cast<int>(mac.size()));
  out.credential.assign(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  return out;
}

std::uint64_t parse_turn_ttl(const std::optional<std::string>& text) {
  if (!text) return TURN_DEFAULT_TTL;
  std::string_view s = trim_white_space(*text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return TURN_DEFAULT_TTL;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return TURN_DEFAULT_TTL;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which could wrap: for digit 6 the bound is 1844674407370955160,
    // so 18446744073709551616 falls back to the default.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return TURN_DEFAULT_TTL;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<TurnConfig> turn_grant(const EnvLookup& env, std::uint64_t now) {
  const auto urls_text = env("QUARN_TURN_URL");
  if (!urls_text) return std::nullopt;
  TurnConfig grant;
  std::string_view rest = *urls_text;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the count is npos and takes the whole rest; "a, ,b" yields a and b.
    const auto piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) grant.urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (grant.urls.empty()) return std::nullopt;
  const auto secret_text = env("QUARN_TURN_SECRET");
  if (!secret_text) return std::nullopt;
  // A view into secret_text, which must outlive it.
  const auto secret = trim_white_space(*secret_text);
  if (secret.empty()) return std::nullopt;
  auto creds = turn_rest_credentials(secret, parse_turn_ttl(env("QUARN_TURN_TTL")), now);
  grant.username = std::move(creds.username);
  grant.credential = std::move(creds.credential);
  return grant;
}

std::string turn_frame(std::string_view code, const TurnConfig& grant) {
  return encode_envelope(Envelope{MsgKind::Turn, std::string(code), std::nullopt, to_value(grant)});
}

}  // namespace quarn::hub
