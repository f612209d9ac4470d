/*
 * Turns 32 random bytes into an X25519 key pair, spends the private half in one agreement with a
 * peer's public value, and separately hashes keying material exported from a TLS session into an
 * 8-digit code. The private half sits in a move-only type whose moves wipe their source. Nothing
 * is kept between calls except OpenSSL's error queue, which belongs to the thread and is therefore
 * cleared around calls that may fail, so old entries do not mix into later errors.
 */
#include "transport/sas.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "transport/detail/openssl_util.hpp"

namespace quarn {
namespace {

constexpr std::string_view BAD_PEER_KEY = "sas x25519: agreement failed (bad peer key)";

// The kernel may return fewer bytes than asked for, or be interrupted by a signal, so the loop
// resumes at `filled`.
bool getrandom_fill(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// Starts again at the front of `out`, overwriting whatever a failed getrandom_fill left there.
// Errors and end of file leave the loop by break, so the descriptor is closed on those paths too.
bool urandom_fill(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return filled == out.size();
}

}  // namespace

SasPrivateKey::SasPrivateKey(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

SasPrivateKey::SasPrivateKey(SasPrivateKey&& other) noexcept : bytes_(other.bytes_) {
  // Moving an array only copies it, so the source must be wiped explicitly.
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SasPrivateKey& SasPrivateKey::operator=(SasPrivateKey&& other) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SasPrivateKey::~SasPrivateKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<SasKeyPair> sas_keypair_from(std::span<const std::uint8_t, 32> private_bytes) {
  detail::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_bytes.data(), private_bytes.size()));
  ERR_clear_error();
  if (!key) return fail(ErrorKind::Other, "sas x25519: public-key derivation failed");
  // The private bytes are stored as given, unclamped; wiping the caller's buffer stays the
  // caller's job.
  SasKeyPair pair{SasPrivateKey(private_bytes), {}};
  std::size_t len = 0;
  // With a null buffer this call only reports the length, which is checked before the second call
  // writes into the 32-byte array.
  if (EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::Other, "sas x25519: public-key derivation failed");
  }
  if (len != pair.public_key.size()) return fail(ErrorKind::Other, "sas x25519: unexpected public-key length");
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::Other, "sas x25519: public-key derivation failed");
  }
  return pair;
}

Result<SasKeyPair> sas_keypair() {
  SasKey32 secret{};
  if (!getrandom_fill(secret) && !urandom_fill(secret)) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return fail(ErrorKind::Other, "sas x25519: keygen failed");
  }
  auto pair = sas_keypair_from(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return pair;
}

Result<SasKey32> sas_agree(SasPrivateKey private_key, std::span<const std::uint8_t, 32> peer_public) {
  // Empties the parameter at once; the local copy is then wiped by its destructor on every return
  // path.
  const SasPrivateKey consumed(std::move(private_key));
  const auto refused = [] {
    ERR_clear_error();
    return fail(ErrorKind::Other, std::string(BAD_PEER_KEY));
  };
  detail::PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, consumed.bytes().data(), 32));
  detail::PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!own || !peer) return refused();
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SasKey32 shared{};
  std::size_t len = shared.size();
  // `len` goes in as the buffer size and comes back as the number of bytes written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return refused();
  }
  // OpenSSL already refuses an all-zero result; checked here too so no build can let it through.
  std::uint8_t acc = 0;
  for (std::uint8_t b : shared) acc |= b;
  if (acc == 0) return refused();
  return shared;
}

Result<SasKey32> export_sas_keying(SSL* ssl) {
  if (ssl == nullptr) return fail(ErrorKind::Other, "export keying material failed");
  ERR_clear_error();
  SasKey32 out{};
  // The final zero means that no context is supplied; under TLS 1.3 this exports the same bytes as
  // an empty context.
  if (SSL_export_keying_material(ssl, out.data(), out.size(), SAS_EXPORTER_LABEL.data(), SAS_EXPORTER_LABEL.size(),
                                 nullptr, 0, 0) != 1) {
    return fail(ErrorKind::Other, detail::take_openssl_error("export keying material failed"));
  }
  return out;
}

bool lan_value_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string lan_code_from_digest(std::span<const std::uint8_t, 32> digest) {
  std::uint64_t v = 0;
  // Digest bytes 00 00 00 00 05 f5 e1 07 give 100000007, which modulo 10^8 is 7 and prints as
  // "00000007".
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return fmt::format("{:08}", v % 100000000u);
}

std::string derive_lan_sas(std::span<const std::uint8_t, 32> keying_material, std::span<const std::uint8_t> context,
                           std::span<const std::uint8_t> value_a, std::span<const std::uint8_t> value_b) {
  // Sorting lets both sides pass their own value first and still hash the same input. Equal values
  // keep the order given, which changes nothing.
  const bool b_first = lan_value_less(value_b, value_a);
  const auto lesser = b_first ? value_b : value_a;
  const auto greater = b_first ? value_a : value_b;
  std::vector<std::uint8_t> input;
  input.reserve(LAN_SAS_DOMAIN_LABEL.size() + context.size() + value_a.size() + value_b.size() + 32);
  input.insert(input.end(), LAN_SAS_DOMAIN_LABEL.begin(), LAN_SAS_DOMAIN_LABEL.end());
  // No lengths are hashed: the pairs "a", "bc" and "ab", "c" would both contribute "abc".
  for (auto part : {context, lesser, greater, std::span<const std::uint8_t>(keying_material)}) {
    input.insert(input.end(), part.begin(), part.end());
  }
  std::array<std::uint8_t, 32> digest{};
  SHA256(input.data(), input.size(), digest.data());
  return lan_code_from_digest(digest);
}

}  // namespace quarn
