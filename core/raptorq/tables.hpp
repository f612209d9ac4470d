#pragma once
// RaptorQ constant tables: the systematic indices (K', J, S, H, W) and the four 256-entry random
// tables, generated at build time from the CSV files under data/rfc6330.

#include <cstdint>
#include <span>

namespace quarn::raptorq {

struct SystematicIndex {
  std::uint32_t k_prime;
  std::uint32_t j;
  std::uint32_t s;
  std::uint32_t h;
  std::uint32_t w;
};

// Rows ordered by K', from 10 up to 56403.
std::span<const SystematicIndex> systematic_indices();
// V0..V3 for which = 0..3.
std::span<const std::uint32_t, 256> rand_table(int which);

}  // namespace quarn::raptorq
