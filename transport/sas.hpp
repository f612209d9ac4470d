#pragma once
// Values behind the security code: an ephemeral X25519 key pair per side, their agreement, and 32
// bytes exported from the channel's TLS 1.3 session. For LAN transfers the full 8-digit code is
// derived here as well.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/error.hpp"
#include "transport/sas_labels.hpp"

namespace quarn {

using SasKey32 = std::array<std::uint8_t, 32>;

// Used for exactly one agreement; wiped when it goes away, and a moved-from key is wiped too.
class SasPrivateKey {
 public:
  explicit SasPrivateKey(std::span<const std::uint8_t, 32> bytes);
  SasPrivateKey(SasPrivateKey&& other) noexcept;
  SasPrivateKey& operator=(SasPrivateKey&& other) noexcept;
  SasPrivateKey(const SasPrivateKey&) = delete;
  SasPrivateKey& operator=(const SasPrivateKey&) = delete;
  ~SasPrivateKey();

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

 private:
  SasKey32 bytes_{};
};

struct SasKeyPair {
  SasPrivateKey private_key;
  SasKey32 public_key{};  // RFC 7748 encoding
};

// 32 bytes from getrandom (falling back to /dev/urandom), then the X25519 public value.
Result<SasKeyPair> sas_keypair();
// The same for given private bytes (clamped as RFC 7748 prescribes).
Result<SasKeyPair> sas_keypair_from(std::span<const std::uint8_t, 32> private_bytes);

// X25519 of the private key and the peer's public value; an all-zero result (a small-order peer
// value) fails with "sas x25519: agreement failed (bad peer key)". The key is consumed either way.
Result<SasKey32> sas_agree(SasPrivateKey private_key, std::span<const std::uint8_t, 32> peer_public);

// 32 bytes from the TLS exporter with SAS_EXPORTER_LABEL and an empty context. Fails with the TLS
// library's error, e.g. before the handshake has finished or after the session failed.
Result<SasKey32> export_sas_keying(SSL* ssl);

// The LAN code from exported keying material: SHA-256 over the domain label, the context, the lesser
// and the greater of the two values (byte order, a prefix first) and the material, unseparated.
// Symmetric in the two values. Callers pass values of fixed length so the concatenation stays
// unambiguous.
std::string derive_lan_sas(std::span<const std::uint8_t, 32> keying_material, std::span<const std::uint8_t> context,
                           std::span<const std::uint8_t> value_a, std::span<const std::uint8_t> value_b);
inline std::string derive_lan_sas(std::span<const std::uint8_t, 32> keying_material, std::string_view context,
                                  std::string_view value_a, std::string_view value_b) {
  const auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return derive_lan_sas(keying_material, bytes(context), bytes(value_a), bytes(value_b));
}

// Whether `a` orders before `b` for the LAN code: byte by byte, a proper prefix first.
bool lan_value_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// The first 8 digest bytes as a big-endian integer, modulo 10^8, as exactly 8 decimal digits.
std::string lan_code_from_digest(std::span<const std::uint8_t, 32> digest);

}  // namespace quarn
