/*
 * Checks the benchmark's buffers, label-derived byte streams and size limits. Expected streams are
 * computed here directly with the BLAKE3 library, so the helpers are compared with an independent
 * result and not with themselves.
 */
#include "agent/bench/bench_payload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <blake3.h>

using namespace quarn;

namespace {

// The label is the whole hash input, and the output is extended to n bytes.
std::vector<std::uint8_t> reference_xof(std::string_view label, std::size_t n) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, label.data(), label.size());
  std::vector<std::uint8_t> out(n);
  blake3_hasher_finalize(&h, out.data(), n);
  return out;
}

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 4096 == 0; }

}  // namespace

TEST(BenchGarbage, AlignedWindowsOfOneStream) {
  const auto small = bench_garbage(65536);
  const auto large = bench_garbage(4194304);
  ASSERT_EQ(small.size(), 65536u);
  ASSERT_EQ(large.size(), 4194304u);
  EXPECT_TRUE(aligned(small.data()));
  EXPECT_TRUE(aligned(large.data()));
  // A shorter request must yield a prefix of the longer one.
  EXPECT_EQ(std::memcmp(small.data(), large.data(), 65536), 0);

  const auto want = reference_xof("quarn-bench-garbage", 4194304);
  EXPECT_EQ(std::memcmp(large.data(), want.data(), want.size()), 0);
  // Not a repeated 64-byte block: the stream keeps going past the first output block.
  EXPECT_NE(std::memcmp(large.data(), large.data() + 64, 64), 0);
}

TEST(BenchGarbage, LabelsGiveDifferentStreams) {
  std::vector<std::uint8_t> hash(64), crypto(64);
  fill_bench_stream("quarn-bench-hash", hash);
  fill_bench_stream("quarn-bench-crypto", crypto);
  EXPECT_EQ(hash, reference_xof("quarn-bench-hash", 64));
  EXPECT_EQ(crypto, reference_xof("quarn-bench-crypto", 64));
  EXPECT_NE(hash, crypto);
}

// The lengths cover empty, one byte, both sides of the 4096 boundary and a size that is no
// multiple of it.
TEST(AlignedBuf, ZeroFilledAlignedWindow) {
  for (std::size_t len : {0ul, 1ul, 4095ul, 4096ul, 12345ul}) {
    AlignedBuf buf(len);
    EXPECT_EQ(buf.size(), len);
    EXPECT_TRUE(aligned(buf.data())) << len;
    for (auto b : buf.bytes()) ASSERT_EQ(b, 0);
  }
}

// Clamping has to come before the conversion to bytes: shifting ~0ull left by 20 would lose its
// high bits, yet the expected result is 65536 MiB.
TEST(BenchSize, ClampedTo64Through65536) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 64}, {10, 64}, {64, 64}, {65, 65}, {1024, 1024}, {65536, 65536}, {70000, 65536},
      {100000, 65536}, {1ull << 32, 65536}, {1ull << 40, 65536}, {~0ull, 65536}};
  for (auto [mib, want] : cases) {
    EXPECT_EQ(bench_effective_mib(mib), want) << mib;
    EXPECT_EQ(bench_target_bytes(mib), want << 20) << mib;
  }
}
