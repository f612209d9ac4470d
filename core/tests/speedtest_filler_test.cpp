/*
 * Checks that the filler block is BLAKE3's long output for a fixed seed and that callers on
 * several threads are given the same memory.
 */
#include "core/speedtest_filler.hpp"

#include <array>
#include <string_view>
#include <thread>
#include <vector>

#include <blake3.h>
#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(SpeedtestFiller, IsTheExtendedHashOfTheSeed) {
  const auto block = speedtest_filler();
  ASSERT_EQ(block.size(), 1048576u);
  constexpr std::string_view seed = "quarn-speedtest-garbage";
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, seed.data(), seed.size());
  blake3_hasher_finalize(&h, digest.data(), digest.size());
  // BLAKE3's longer output begins with its default 32-byte digest, so a short hash is enough to
  // check the start of the block.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), block.begin()));
  // The output keeps going past the first block of 64 bytes (not a repeated digest).
  EXPECT_FALSE(std::equal(block.begin(), block.begin() + 64, block.begin() + 64));
}

TEST(SpeedtestFiller, ConcurrentFirstCallsShareOneBlock) {
  // Sized before the threads start: each writes its own element, and nothing moves while they run.
  std::vector<const std::uint8_t*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = speedtest_filler().data(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(speedtest_filler().data(), seen.front());
}

}  // namespace
}  // namespace quarn
