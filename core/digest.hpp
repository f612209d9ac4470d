#pragma once
// Text forms of digests and certificate fingerprints, and the short keyed tag used in diagnostics.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/manifest.hpp"

namespace quarn {

// 64 lowercase hex characters, most significant nibble of byte 0 first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string digest_hex(const Hash32& h) { return hex_encode(h); }

// Exactly 64 lowercase hex characters -> 32 bytes.
Result<Hash32> parse_hex_hash(std::string_view text);

// Accepts colon-separated, spaced and upper-case spellings; gives the 64-character lowercase form.
Result<std::string> parse_fingerprint(std::string_view text);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A certificate's fingerprint: SHA-256 of its DER bytes as 64 lowercase hex characters.
inline std::string fingerprint_hex(std::span<const std::uint8_t> der) { return sha256_hex(der); }
inline std::string sha256_hex(std::string_view s) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// 8 lowercase hex characters of a BLAKE3 hash keyed with a per-process random key: stable within
// one process, unrelated between processes.
std::string short_hash_hex(std::span<const std::uint8_t> bytes);
inline std::string short_hash_hex(std::string_view s) {
  return short_hash_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace quarn
