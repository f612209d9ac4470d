/*
 * Turns outside text and addresses into checked values: a 32-byte key or token, a yes or no for an
 * IP, a time-out. The functions share no state. Bad peer data becomes an error or a refusal, while
 * a bad setting quietly becomes the default.
 */
#include "nat/peer_input.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace quarn {

namespace {

std::optional<std::array<std::uint8_t, 32>> as_key(const std::vector<std::uint8_t>& bytes) {
  // The length must be checked before the copy, which writes into a fixed 32-byte array.
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::ranges::copy(bytes, out.begin());
  return out;
}

bool usable_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  if (a == 0 && b == 0 && c == 0 && d == 0) return false;
  if (a == 255 && b == 255 && c == 255 && d == 255) return false;
  if (a == 169 && b == 254) return false;
  // The mask keeps the top four bits, so first bytes 224 to 239 are refused: 239 & 0xf0 is 0xe0,
  // while 240 gives 0xf0 and passes.
  return (a & 0xf0) != 0xe0;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> peer_sas_key(std::string_view epk, std::string_view step) {
  const auto bytes = base64_decode(epk);
  if (bytes)
    if (auto key = as_key(*bytes)) return *key;
  return fail(ErrorKind::Invalid, fmt::format("{}: peer offer/answer missing/invalid SAS ephemeral key", step));
}

Result<std::array<std::uint8_t, 32>> peer_https_token(std::string_view token) {
  const auto bytes = base64_decode(token);
  if (!bytes) return fail(ErrorKind::Invalid, "https: peer sent a malformed token");
  auto key = as_key(*bytes);
  if (!key) return fail(ErrorKind::Invalid, "https: peer token is not 32 bytes");
  return *key;
}

bool is_usable_peer_ip(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) return usable_v4(b[0], b[1], b[2], b[3]);
  const auto zeros = [&b](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t x) { return x == 0; });
  };
  if (ip.is_v4_mapped()) return usable_v4(b[12], b[13], b[14], b[15]);
  // NAT64 well-known prefix 64:ff9b::/96.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12))
    return usable_v4(b[12], b[13], b[14], b[15]);
  // :: and ::1 also start with twelve zero bytes, so they are kept out here and left to the IPv6
  // rules below, where :: is refused and ::1 passes.
  if (zeros(0, 12) && !ip.is_unspecified() && !ip.is_loopback()) return usable_v4(b[12], b[13], b[14], b[15]);
  if (ip.is_unspecified() || b[0] == 0xff || ip.is_link_local()) return false;
  return true;
}

std::optional<std::chrono::milliseconds> ms_setting(std::optional<std::string_view> text,
                                                    std::chrono::seconds default_value) {
  const std::chrono::milliseconds fallback = default_value;
  if (!text) return fallback;
  std::string_view t = trim_white_space(*text);
  if (t.empty() || t == "+" || t == "-") return fallback;
  if (t.front() == '+') t.remove_prefix(1);
  // Only one plus sign was removed, so "+5" goes on as "5" while "++5" and "-5" fail here and give
  // the default.
  if (t.empty() || !std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; })) return fallback;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // 18446744073709551616 is one too many for 64 bits and gives the default; 18446744073709551615
  // still parses and is capped below.
  if (ec != std::errc() || end != t.data() + t.size()) return fallback;
  if (value == 0) return std::nullopt;
  // A duration counts in signed 64 bits; anything beyond is already forever.
  constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(value, max_ms)));
}

}  // namespace quarn
