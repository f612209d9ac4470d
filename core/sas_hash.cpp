#include "core/sas_hash.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "core/hash_labels.hpp"
#include "core/integrity.hpp"
#include "core/notices.hpp"

namespace quarn {
namespace {

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void sha256_broken() {
  // Only reachable when OpenSSL cannot allocate or lacks SHA-256: nothing safe to do then but leave
  // the last line in the program's log.
  write_notice("quarn: SHA-256 unavailable\n");
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) != 1) sha256_broken();
}

Sha256::~Sha256() { EVP_MD_CTX_free(md(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(md(ctx_), bytes.data(), bytes.size()) != 1) sha256_broken();
}

Hash32 Sha256::finish() {
  Hash32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md(ctx_), out.data(), &len) != 1 || len != out.size()) sha256_broken();
  return out;
}

std::array<std::uint8_t, 4> length_prefix(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);  // fields are codes, fingerprints and keys: far below 4 GiB
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

void update_len_prefixed(Sha256& h, std::span<const std::uint8_t> bytes) {
  h.update(length_prefix(bytes.size()));
  h.update(bytes);
}

Hash32 sas_commit_hash(std::string_view fingerprint, const Key32& public_key) {
  Sha256 h;
  h.update(SAS_COMMIT_LABEL);
  update_len_prefixed(h, fingerprint);
  update_len_prefixed(h, public_key);
  return h.finish();
}

bool verify_sas_commit(std::string_view fingerprint, const Hash32& expected, const Key32& public_key) {
  return hash_eq(sas_commit_hash(fingerprint, public_key), expected);
}

std::string sas_transcript_hash(std::string_view room_code, std::string_view fingerprint_a,
                                std::string_view fingerprint_b, const Key32& our_public,
                                const Key32& peer_public, const Key32& shared_secret) {
  // Byte order, shorter first on a common prefix (std::string_view compares char_traits<char>, which
  // is unsigned byte order); equal values keep the given order, which cannot change the hash.
  const bool swap_fp = fingerprint_b < fingerprint_a;
  const std::string_view f1 = swap_fp ? fingerprint_b : fingerprint_a;
  const std::string_view f2 = swap_fp ? fingerprint_a : fingerprint_b;
  const bool swap_key = std::ranges::lexicographical_compare(peer_public, our_public);
  const Key32& k1 = swap_key ? peer_public : our_public;
  const Key32& k2 = swap_key ? our_public : peer_public;

  Sha256 h;
  h.update(SAS_TRANSCRIPT_LABEL);
  update_len_prefixed(h, room_code);
  update_len_prefixed(h, f1);
  update_len_prefixed(h, f2);
  update_len_prefixed(h, k1);
  update_len_prefixed(h, k2);
  update_len_prefixed(h, shared_secret);
  const Hash32 d = h.finish();
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return format_security_code(v);
}

std::string format_security_code(std::uint64_t value) { return fmt::format("{:08}", value % 100'000'000); }

}  // namespace quarn
