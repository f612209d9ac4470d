#pragma once
// Peer certificate pinning: a peer certificate is accepted exactly when the SHA-256 of its DER bytes,
// as 64 lowercase hex characters, equals the fingerprint the peer announced through signalling.
// Names, dates, extensions and intermediates are ignored; the TLS 1.3 handshake signature still
// proves the peer holds the pinned key.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transport/cipher.hpp"

namespace quarn {

inline constexpr std::string_view PIN_MISMATCH_TEXT = "quarn: peer certificate fingerprint mismatch (pin failed)";

// Constant-time over the whole fingerprint; an expected text of another length never matches, so
// upper-case or empty pins are refused rather than normalised here.
bool pin_matches(std::string_view expected_fp, std::span<const std::uint8_t> cert_der);

// The verifier both sides of a peer channel install, in either TLS stack.
struct PinnedVerifier {
  std::string peer_fp;
  std::shared_ptr<const CryptoProvider> provider;

  bool verify(std::span<const std::uint8_t> end_entity_der) const { return pin_matches(peer_fp, end_entity_der); }
  // PinnedVerifier { peer_fp: "…", provider: CryptoProvider { … } }
  std::string debug_string() const;
};

}  // namespace quarn
