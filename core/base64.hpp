#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding) and base64url without padding (RFC 4648
// section 5).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Canonical input only: length a multiple of 4, padding only at the end, no white space, and zero
// bits in the unused tail, so each byte string has exactly one accepted spelling.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Unpadded only ("=" is refused), with the same canonical rules.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace quarn
