#pragma once
// Standard base64 (RFC 4648 section 4) as signalling records carry binary values: keys, commitments,
// signatures and relayed datagrams.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// With `=` padding: 32 bytes give 44 characters, 64 bytes 88.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Canonical text only: length a multiple of 4, padding exactly where the standard puts it, no white
// space, and the unused low bits of the last character zero. Anything else gives none.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quarn
