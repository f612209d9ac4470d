/*
 * Times hashing and authenticated encryption on one thread and returns each rate in bytes per
 * second. Both stages turn the requested size into a whole number of work units, fill a buffer
 * from a labelled stream before the clock starts, then loop over it so that preparation stays out
 * of the figure. The cipher stage keeps one OpenSSL context keyed for the entire run and gives it
 * a new counter nonce for each record.
 */
#include "agent/bench/cpu_bench.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <openssl/evp.h>

#include "agent/bench/bench_payload.hpp"
#include "core/integrity.hpp"

namespace quarn {
namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::array<std::uint8_t, 32> AEAD_KEY = {
    'q', 'u', 'a', 'r', 'n', ' ', 'h', 'a', 'r', 'd', 'w', 'a', 'r', 'e', ' ', 'b',
    'e', 'n', 'c', 'h', ':', ' ', 'n', 'o', ' ', 's', 'e', 'c', 'r', 'e', 't', '!'};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string_view bench_cipher_name(BenchCipher cipher) {
  return cipher == BenchCipher::Aes256Gcm ? "AES-256-GCM" : "ChaCha20-Poly1305";
}

// Ceiling division: a target of 65 MiB gives 2 passes, so 128 MiB are hashed.
std::uint64_t hash_bench_passes(std::uint64_t mib) {
  return (bench_target_bytes(mib) + HASH_BENCH_BUFFER - 1) / HASH_BENCH_BUFFER;
}

// A target of 64 MiB is 67108864 bytes, which gives 49711 records; the last one runs past the
// target.
std::uint64_t cpu_bench_records(std::uint64_t mib) {
  return (bench_target_bytes(mib) + CPU_BENCH_RECORD - 1) / CPU_BENCH_RECORD;
}

std::span<const std::uint8_t, 32> bench_aead_key() { return AEAD_KEY; }

// Counter 258 gives bytes 2, 1, then zeros. Distinct counters give distinct nonces, which both
// ciphers need under one key.
std::array<std::uint8_t, CPU_BENCH_NONCE> bench_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, CPU_BENCH_NONCE> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Result<double> hash_bench_blocking(std::uint64_t mib) {
  const auto passes = hash_bench_passes(mib);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(HASH_BENCH_BUFFER);
  fill_bench_stream(BENCH_HASH_LABEL, {buf.get(), HASH_BENCH_BUFFER});

  std::uint64_t count = 0;
  const auto start = Clock::now();
  for (std::uint64_t p = 0; p < passes; ++p) {
    // Each pass hashes 16 pieces. The volatile read of one digest byte keeps the compiler from
    // dropping the work.
    for (std::uint64_t off = 0; off < HASH_BENCH_BUFFER; off += HASH_BENCH_PIECE) {
      // A fresh hash of each piece, as a chunk check does; the value itself is not needed.
      const volatile auto first = blake3_hash({buf.get() + off, HASH_BENCH_PIECE})[0];
      (void)first;
      count += HASH_BENCH_PIECE;
    }
  }
  return static_cast<double>(count) / bench_secs(secs_since(start));
}

Result<double> cpu_bench_blocking(std::uint64_t mib, BenchCipher cipher, const SealObserver* observer) {
  const auto records = cpu_bench_records(mib);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* kind = cipher == BenchCipher::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  // Sets cipher and key only. The length check matters because later calls read that many bytes
  // from the nonce array.
  if (!ctx || !kind || EVP_EncryptInit_ex(ctx.get(), kind, nullptr, AEAD_KEY.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(CPU_BENCH_NONCE))
    return fail(ErrorKind::Other, "aead key");

  std::array<std::uint8_t, CPU_BENCH_RECORD> record;
  fill_bench_stream(BENCH_CRYPTO_LABEL, record);
  std::array<std::uint8_t, CPU_BENCH_TAG> tag;

  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  for (std::uint64_t c = 0; c < records; ++c) {
    const auto nonce = bench_nonce(c);
    int len = 0;
    int fin = 0;
    // Null cipher and key keep the existing key setup, so only the nonce changes. The tag can be
    // fetched only after the final call.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), record.data(), &len, record.data(), static_cast<int>(record.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), record.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
      return fail(ErrorKind::Other, "aead seal");
    // The spans point at this loop's locals, so an observer must copy whatever it wants to keep.
    if (observer) (*observer)(SealTrace{c, nonce, record, tag});
    bytes += CPU_BENCH_RECORD;
  }
  return static_cast<double>(bytes) / bench_secs(secs_since(start));
}

}  // namespace quarn
