/*
 * Makes repeatable benchmark input: bench_garbage allocates an aligned buffer and has
 * fill_bench_stream hash a fixed label into it, so equal sizes give equal bytes.
 */
#include "agent/bench/bench_payload.hpp"

#include <algorithm>

#include <blake3.h>

namespace quarn {

AlignedBuf::AlignedBuf(std::size_t len) : storage_(new std::uint8_t[len + BENCH_ALIGN]()), len_(len) {
  const auto addr = reinterpret_cast<std::uintptr_t>(storage_.get());
  // The outer remainder turns a pad of 4096 into 0: an address 16 past a boundary gets 4080, an
  // aligned one 0.
  const auto pad = (BENCH_ALIGN - addr % BENCH_ALIGN) % BENCH_ALIGN;
  window_ = storage_.get() + pad;
}

void fill_bench_stream(std::string_view label, std::span<std::uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, label.data(), label.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

AlignedBuf bench_garbage(std::size_t size) {
  AlignedBuf buf(size);
  fill_bench_stream(BENCH_GARBAGE_LABEL, buf.bytes_mut());
  return buf;
}

std::uint64_t bench_effective_mib(std::uint64_t mib) {
  return std::clamp<std::uint64_t>(mib, 64, 65536);
}

}  // namespace quarn
