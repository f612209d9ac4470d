#pragma once
// Identity binding for person-to-person rooms (codes starting "t#"): each side signs the room code,
// its certificate fingerprint and its ephemeral security-code key with its Ed25519 identity key, and
// sends the key (`idk`) and signature (`idsig`) in base64 inside its offer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sas_hash.hpp"

namespace quarn {

using Ed25519Seed = std::array<std::uint8_t, 32>;

inline constexpr std::string_view IDENTITY_BINDING_INVALID =
    "peer identity binding invalid — possible impersonation; aborting";

// Replaces the process-wide identity seed (nullopt clears it).
void set_identity_seed(const std::optional<Ed25519Seed>& seed);

bool is_person_to_person_code(std::string_view room_code);

// label | len code | code | len fp | fp | 00 00 00 20 | public key
std::vector<std::uint8_t> identity_binding_message(std::string_view room_code, std::string_view fingerprint,
                                                   const Key32& public_key);

// RFC 8032 key derivation: the public key A of a seed.
Key32 ed25519_public_key(const Ed25519Seed& seed);

struct IdentityProof {
  std::string idk;    // base64 of the 32-byte Ed25519 public key
  std::string idsig;  // base64 of the 64-byte signature
};

// The proof to put in our offer, or nothing when no binding applies (not a "t#" code, no seed held,
// or our fingerprint does not normalise).
std::optional<IdentityProof> make_identity_proof(std::string_view room_code, std::string_view own_fingerprint,
                                                 const Key32& own_public_key);

enum class IdentityStatus {
  NoIdentity,  // nothing to check: not a "t#" code, or the peer sent no key
  Verified,
};

struct PeerIdentity {
  IdentityStatus status = IdentityStatus::NoIdentity;
  std::string idk;  // the verified key text when Verified
};

// Every kind of bad proof gives the single IDENTITY_BINDING_INVALID text (ErrorKind::Auth).
Result<PeerIdentity> check_identity_proof(std::string_view room_code, std::optional<std::string_view> idk,
                                          std::optional<std::string_view> idsig, std::string_view peer_fingerprint,
                                          const Key32& peer_public_key);

namespace detail {
inline std::optional<std::string_view> field_view(const std::string& s) { return s; }
inline std::optional<std::string_view> field_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace detail

// Offer-level forms; any offer record with `idk` and `idsig` members (text or optional text).
template <class Offer>
void sign_identity_binding(std::string_view room_code, Offer& offer, std::string_view own_fingerprint,
                           const Key32& own_public_key) {
  if (auto proof = make_identity_proof(room_code, own_fingerprint, own_public_key)) {
    offer.idk = std::move(proof->idk);
    offer.idsig = std::move(proof->idsig);
  }
}

template <class Offer>
Result<PeerIdentity> verify_identity_binding(std::string_view room_code, const Offer& offer,
                                             std::string_view peer_fingerprint, const Key32& peer_public_key) {
  return check_identity_proof(room_code, detail::field_view(offer.idk), detail::field_view(offer.idsig),
                              peer_fingerprint, peer_public_key);
}

}  // namespace quarn
