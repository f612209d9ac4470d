/*
 * Proves and checks that a person-to-person room's code, certificate fingerprint and session key
 * belong to the holder of an Ed25519 identity. Both directions build their bytes with
 * identity_binding_message, so signer and checker agree only when all three inputs match. Making a
 * proof copies the process-wide seed out under its lock, then signs with OpenSSL; checking decodes
 * the peer's text, has libsodium judge the key, and verifies last. The checks run in an order
 * where each size test comes before the code that reads that many bytes.
 */
#include "core/identity.hpp"

#include <mutex>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/hash_labels.hpp"

namespace quarn {
namespace {

// The identity seed slot ("identity seed lock"): held only to copy or replace the 32 bytes.
std::shared_mutex g_seed_lock;
// Readers take g_seed_lock shared and the setter takes it exclusively; empty means no proof can be
// made.
std::optional<Ed25519Seed> g_seed;

// Ed25519 group order L, little-endian.
constexpr std::array<std::uint8_t, 32> GROUP_ORDER = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Wipes a copied seed however the scope ends.
struct SeedCopy {
  Ed25519Seed bytes{};
  ~SeedCopy() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Compares from byte 31 down, because the numbers are little-endian and the highest differing byte
// decides. With s[31] = 0x0f the first step accepts, since 0x0f < 0x10; with s[31] = 0x10 and
// s[30] = 0x01 the second step refuses, since L holds 0x00 there. Without this bound, adding L to
// a signature's scalar would give a second encoding of the same signature.
bool scalar_below_order(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != GROUP_ORDER[i]) return s[i] < GROUP_ORDER[i];
  }
  return false;  // equal to L
}

bool valid_point(const std::uint8_t* a) {
  // Runs once, on the first call, even with several threads. sodium_init gives 1 when the library
  // was set up already, so only a negative value counts as failure, and then every key is refused.
  static const bool ready = sodium_init() >= 0;
  // Canonical encoding of a point on the curve in the prime-order subgroup (small-order keys refused).
  return ready && crypto_core_ed25519_is_valid_point(a) == 1;
}

// Also hands back the public key derived from the same seed, so the key sent in a proof matches
// its signature. On failure public_key may be left partly filled and must not be used.
std::optional<std::array<std::uint8_t, 64>> sign(const Ed25519Seed& seed, std::span<const std::uint8_t> msg,
                                                 Key32& public_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) != 1 || len != public_key.size())
    return std::nullopt;
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t sig_len = sig.size();
  // Ed25519 does its own hashing, so the digest argument is null and the whole message goes in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, msg.data(), msg.size()) != 1 || sig_len != sig.size())
    return std::nullopt;
  return sig;
}

// Reads exactly 32 key bytes and 64 signature bytes with no length of its own; callers check both
// sizes first.
bool verify(const std::uint8_t* public_key, const std::uint8_t* sig, std::span<const std::uint8_t> msg) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, 64, msg.data(), msg.size()) == 1;
}

// Writes a 4-byte big-endian length and the bytes at `at`; gives the position after them.
std::size_t put_len_prefixed(std::vector<std::uint8_t>& out, std::size_t at, std::span<const std::uint8_t> bytes) {
  // The buffer is not grown here: the caller must have sized it for the prefix and the bytes.
  const auto len = length_prefix(bytes.size());
  std::memcpy(out.data() + at, len.data(), len.size());
  if (!bytes.empty()) std::memcpy(out.data() + at + 4, bytes.data(), bytes.size());
  return at + 4 + bytes.size();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void set_identity_seed(const std::optional<Ed25519Seed>& seed) {
  std::optional<Ed25519Seed> old;
  {
    std::unique_lock lock(g_seed_lock);
    // Only the swap happens under the lock; the previous seed ends up in a local, which is wiped
    // after the lock is released.
    old = std::exchange(g_seed, seed);
  }
  if (old) OPENSSL_cleanse(old->data(), old->size());
}

bool is_person_to_person_code(std::string_view room_code) { return room_code.starts_with("t#"); }

std::vector<std::uint8_t> identity_binding_message(std::string_view room_code, std::string_view fingerprint,
                                                   const Key32& public_key) {
  // The 12 is three 4-byte length prefixes. A 4-byte code and a 64-byte fingerprint give the label
  // plus 12 + 4 + 64 + 32 = 112 bytes. The prefixes keep field borders unambiguous: "ab" with "c"
  // never yields the same bytes as "a" with "bc". Changing the layout breaks verification against
  // peers that use the old one.
  std::vector<std::uint8_t> msg(IDENTITY_BINDING_LABEL.size() + 12 + room_code.size() + fingerprint.size() +
                                public_key.size());
  std::memcpy(msg.data(), IDENTITY_BINDING_LABEL.data(), IDENTITY_BINDING_LABEL.size());
  std::size_t at = IDENTITY_BINDING_LABEL.size();
  at = put_len_prefixed(msg, at, bytes_of(room_code));
  at = put_len_prefixed(msg, at, bytes_of(fingerprint));
  put_len_prefixed(msg, at, public_key);
  return msg;
}

Key32 ed25519_public_key(const Ed25519Seed& seed) {
  Key32 pub{};
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::size_t len = pub.size();
  // There is no error channel, so a failed derivation shows up as an all-zero key.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) pub.fill(0);
  return pub;
}

std::optional<IdentityProof> make_identity_proof(std::string_view room_code, std::string_view own_fingerprint,
                                                 const Key32& own_public_key) {
  if (!is_person_to_person_code(room_code)) return std::nullopt;
  SeedCopy seed;
  {
    std::shared_lock lock(g_seed_lock);
    if (!g_seed) return std::nullopt;
    // Signing works on this copy, so a seed replaced meanwhile neither waits for the signature nor
    // changes it.
    seed.bytes = *g_seed;
  }
  auto fingerprint = parse_fingerprint(own_fingerprint);
  if (!fingerprint) return std::nullopt;
  Key32 identity_key{};
  auto sig = sign(seed.bytes, identity_binding_message(room_code, *fingerprint, own_public_key), identity_key);
  if (!sig) return std::nullopt;
  return IdentityProof{base64_encode(identity_key), base64_encode(*sig)};
}

Result<PeerIdentity> check_identity_proof(std::string_view room_code, std::optional<std::string_view> idk,
                                          std::optional<std::string_view> idsig, std::string_view peer_fingerprint,
                                          const Key32& peer_public_key) {
  if (!is_person_to_person_code(room_code) || !idk || idk->empty()) return PeerIdentity{};
  const auto invalid = [] { return fail(ErrorKind::Auth, std::string(IDENTITY_BINDING_INVALID)); };
  const auto key = base64_decode(*idk);
  if (!key || key->size() != 32 || !valid_point(key->data())) return invalid();
  const auto sig = idsig ? base64_decode(*idsig) : std::nullopt;
  // The second half of the signature, from byte 32, is the scalar; the size test before it keeps
  // that read inside the buffer.
  if (!sig || sig->size() != 64 || !scalar_below_order(sig->data() + 32)) return invalid();
  auto fingerprint = parse_fingerprint(peer_fingerprint);
  if (!fingerprint) return invalid();
  // The message is rebuilt from the fingerprint and key the caller passes, so a proof signed for
  // another room, certificate or session key fails here.
  if (!verify(key->data(), sig->data(), identity_binding_message(room_code, *fingerprint, peer_public_key)))
    return invalid();
  return PeerIdentity{IdentityStatus::Verified, std::string(*idk)};
}

}  // namespace quarn
