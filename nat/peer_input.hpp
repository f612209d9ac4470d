#pragma once
// Checks on what a peer puts into its offer or answer (its security-code key, its pairing token,
// the addresses it names) and the reader of the millisecond time-out settings.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/ip_address.hpp"

namespace quarn {

// The peer's 32-byte X25519 key from `epk` (standard base64, canonical padding). The failure text
// names the path: "{step}: peer offer/answer missing/invalid SAS ephemeral key", where step is
// "https", "connect" (ICE) or "relay" (WebSocket relay).
Result<std::array<std::uint8_t, 32>> peer_sas_key(std::string_view epk, std::string_view step = "https");

// The peer's 32-byte pairing token: "https: peer sent a malformed token" when it does not decode,
// "https: peer token is not 32 bytes" for another length.
Result<std::array<std::uint8_t, 32>> peer_https_token(std::string_view token);

// Whether an address may be a peer's: IPv4 0.0.0.0, 255.255.255.255, 169.254/16 and 224/4 are
// refused; IPv4-mapped, NAT64 (64:ff9b::/96) and IPv4-compatible addresses are judged by their
// IPv4 part; IPv6 ::, ff00::/8 and fe80::/10 are refused. Loopback and private ranges pass.
bool is_usable_peer_ip(const IpAddress& ip);

// A millisecond time-out setting: unset, blank, a lone sign, anything but an optional "+" and
// decimal digits, or a number beyond 64 bits gives the default; 0 gives none (the consumer's own
// default applies); otherwise that many milliseconds.
std::optional<std::chrono::milliseconds> ms_setting(std::optional<std::string_view> text,
                                                    std::chrono::seconds default_value);

}  // namespace quarn
