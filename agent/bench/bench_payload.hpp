#pragma once
// Benchmark payloads: fixed, incompressible bytes from the BLAKE3 output stream of a label, in
// buffers aligned for unbuffered (O_DIRECT) I/O.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quarn {

inline constexpr std::size_t BENCH_ALIGN = 4096;
inline constexpr std::string_view BENCH_GARBAGE_LABEL = "quarn-bench-garbage";
inline constexpr std::string_view BENCH_HASH_LABEL = "quarn-bench-hash";
inline constexpr std::string_view BENCH_CRYPTO_LABEL = "quarn-bench-crypto";

// An owned zero-filled allocation of len + 4096 bytes and a window of exactly len bytes in it that
// starts on the first 4096-byte boundary.
class AlignedBuf {
 public:
  explicit AlignedBuf(std::size_t len);

  std::span<const std::uint8_t> bytes() const { return {window_, len_}; }
  std::span<std::uint8_t> bytes_mut() { return {window_, len_}; }
  std::uint8_t* data() { return window_; }
  const std::uint8_t* data() const { return window_; }
  std::size_t size() const { return len_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* window_ = nullptr;
  std::size_t len_ = 0;
};

// Fills `out` with the first out.size() bytes of the unkeyed BLAKE3 output stream of `label`.
void fill_bench_stream(std::string_view label, std::span<std::uint8_t> out);

// An aligned window of `size` bytes of the "quarn-bench-garbage" stream.
AlignedBuf bench_garbage(std::size_t size);

// The size every stage works with: mib clamped to 64..65536 (2^32 and above count as 65536).
std::uint64_t bench_effective_mib(std::uint64_t mib);
inline std::uint64_t bench_target_bytes(std::uint64_t mib) { return bench_effective_mib(mib) << 20; }

// Seconds for a rate's divisor, never below one millisecond.
inline double bench_secs(double secs) { return secs < 0.001 ? 0.001 : secs; }

}  // namespace quarn
