#pragma once
// RaptorQ block parameters and the pseudo-random generators that define which intermediate
// symbols make up each encoding symbol (RFC 6330, sections 5.3 and 5.6).

#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::raptorq {

inline constexpr std::uint32_t MAX_K_PRIME = 56403;

// The parameters of a source block with K' (padded) source symbols.
struct BlockParams {
  std::uint32_t k_prime = 0;
  std::uint32_t j = 0;
  std::uint32_t s = 0;   // LDPC symbols
  std::uint32_t h = 0;   // HDPC symbols
  std::uint32_t w = 0;   // LT symbols
  std::uint32_t l = 0;   // intermediate symbols: K' + S + H
  std::uint32_t p = 0;   // permanently inactive symbols: L - W
  std::uint32_t p1 = 0;  // smallest prime >= P
  std::uint32_t b = 0;   // W - S
};

// The parameters for a block of k source symbols (the smallest K' >= k), or none past the limit.
std::optional<BlockParams> block_params(std::uint32_t k);

std::uint32_t rand(std::uint32_t y, std::uint32_t i, std::uint32_t m);
std::uint32_t degree(std::uint32_t v, std::uint32_t w);

struct Tuple {
  std::uint32_t d, a, b, d1, a1, b1;
};
Tuple tuple(const BlockParams& p, std::uint32_t isi);

// The intermediate-symbol indices an encoding symbol with internal symbol id `isi` adds up, in
// the order they are visited (a column may repeat only in degenerate parameter sets).
void lt_columns(const BlockParams& p, std::uint32_t isi, std::vector<std::uint32_t>& out);

// RFC 6330's Partition[I, J]: IL, IS, JL, JS.
struct Partition {
  std::uint32_t il, is, jl, js;
};
Partition partition(std::uint32_t i, std::uint32_t j);

}  // namespace quarn::raptorq
