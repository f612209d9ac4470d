#include "transport/pin.hpp"

#include <fmt/core.h>
#include <openssl/crypto.h>

#include "core/digest.hpp"

namespace quarn {

bool pin_matches(std::string_view expected_fp, std::span<const std::uint8_t> cert_der) {
  const std::string actual = fingerprint_hex(cert_der);
  if (expected_fp.size() != actual.size()) return false;
  return CRYPTO_memcmp(expected_fp.data(), actual.data(), actual.size()) == 0;
}

std::string PinnedVerifier::debug_string() const {
  return fmt::format("PinnedVerifier {{ peer_fp: \"{}\", provider: {} }}", peer_fp,
                     provider ? provider->debug_string() : std::string("None"));
}

}  // namespace quarn
