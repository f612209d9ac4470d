#pragma once
// The security code shown on both screens and the commitment that stops a man in the middle from
// choosing its keys after seeing ours. Every field is hashed length-prefixed (4-byte big-endian
// length, then the bytes) after a raw label.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/manifest.hpp"

namespace quarn {

using Key32 = std::array<std::uint8_t, 32>;

// Running SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) { update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }
  Hash32 finish();

 private:
  void* ctx_;
};

// The 4-byte big-endian length written before every variable field.
std::array<std::uint8_t, 4> length_prefix(std::size_t n);

void update_len_prefixed(Sha256& h, std::span<const std::uint8_t> bytes);
inline void update_len_prefixed(Sha256& h, std::string_view bytes) {
  update_len_prefixed(h, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Commitment to our certificate fingerprint text and our ephemeral X25519 public key.
Hash32 sas_commit_hash(std::string_view fingerprint, const Key32& public_key);

// Recomputes the commitment from a peer's reveal and compares in constant time.
bool verify_sas_commit(std::string_view fingerprint, const Hash32& expected, const Key32& public_key);

// The 8-digit security code; the same on both sides whichever argument order each side uses.
std::string sas_transcript_hash(std::string_view room_code, std::string_view fingerprint_a,
                                std::string_view fingerprint_b, const Key32& our_public,
                                const Key32& peer_public, const Key32& shared_secret);

// value mod 100,000,000 as exactly 8 decimal digits.
std::string format_security_code(std::uint64_t value);

}  // namespace quarn
