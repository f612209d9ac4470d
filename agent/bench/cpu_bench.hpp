#pragma once
// Processor stages of the hardware benchmark: BLAKE3 hashing and AEAD sealing. These are the
// blocking bodies; benchmark.hpp runs them on the blocking pool.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

inline constexpr std::uint64_t HASH_BENCH_BUFFER = 64ull << 20;  // one pass
inline constexpr std::uint64_t HASH_BENCH_PIECE = 4ull << 20;    // the smallest transfer chunk
inline constexpr std::size_t CPU_BENCH_RECORD = 1350;            // one datagram's payload
inline constexpr std::size_t CPU_BENCH_NONCE = 12;
inline constexpr std::size_t CPU_BENCH_TAG = 16;

enum class BenchCipher { Aes256Gcm, ChaCha20Poly1305 };

// "AES-256-GCM" or "ChaCha20-Poly1305".
std::string_view bench_cipher_name(BenchCipher cipher);

// Whole 64 MiB passes the hash stage makes for `mib`: the clamped size rounded up.
std::uint64_t hash_bench_passes(std::uint64_t mib);
inline std::uint64_t hash_bench_bytes(std::uint64_t mib) { return hash_bench_passes(mib) * HASH_BENCH_BUFFER; }

// Records the cipher stage seals for `mib`: the clamped size rounded up to whole records.
std::uint64_t cpu_bench_records(std::uint64_t mib);

// The fixed key of the cipher stage. It seals nothing anyone reads; it only drives the timing loop.
std::span<const std::uint8_t, 32> bench_aead_key();

// The nonce of record `counter`: the counter little-endian in bytes 0..7, zero in 8..11.
std::array<std::uint8_t, CPU_BENCH_NONCE> bench_nonce(std::uint64_t counter);

// What one sealing step produced; for tests that check the nonce sequence and the output.
struct SealTrace {
  std::uint64_t counter = 0;
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> record;  // the ciphertext now held in the record
  std::span<const std::uint8_t> tag;
};
using SealObserver = std::function<void(const SealTrace&)>;

// BLAKE3 rate in bytes per second over independent 4 MiB hashes of the "quarn-bench-hash" stream.
Result<double> hash_bench_blocking(std::uint64_t mib);

// Sealing rate in bytes per second of the 1350-byte "quarn-bench-crypto" record, sealed again and
// again in place with counter nonces. `observer`, when given, sees every step (slows the loop).
Result<double> cpu_bench_blocking(std::uint64_t mib, BenchCipher cipher, const SealObserver* observer = nullptr);

}  // namespace quarn
