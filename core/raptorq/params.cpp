/*
 * Turns a block size into its code parameters, and a symbol id into the columns that symbol
 * combines. block_params supplies the sizes; lt_columns then expands the tuple drawn through rand
 * and degree. Everything is deterministic, so both ends of a transfer derive the same columns
 * without exchanging them.
 */
#include "core/raptorq/params.hpp"

#include <algorithm>

#include "core/raptorq/tables.hpp"

namespace quarn::raptorq {
namespace {

// Degree distribution of the LT part (RFC 6330, Table 1): f[d] bounds the draws that give d.
constexpr std::uint32_t DEGREE_BOUNDS[31] = {
    0,       5243,    529531,  704294,  791675,  844104,  879057,  904023,  922747,  937311,  948962,
    958494,  966438,  973160,  978921,  983914,  988283,  992138,  995565,  998631,  1001391, 1003887,
    1006157, 1008229, 1010129, 1011876, 1013490, 1014983, 1016370, 1017662, 1048576};

bool is_prime(std::uint32_t n) {
  if (n < 2) return false;
  for (std::uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

}  // namespace

// The binary search relies on rows sorted by k_prime. A k of 0 is treated as 1 and gets the first
// row.
std::optional<BlockParams> block_params(std::uint32_t k) {
  auto rows = systematic_indices();
  auto it = std::lower_bound(rows.begin(), rows.end(), std::max<std::uint32_t>(k, 1),
                             [](const SystematicIndex& r, std::uint32_t v) { return r.k_prime < v; });
  if (it == rows.end()) return std::nullopt;
  BlockParams p;
  p.k_prime = it->k_prime;
  p.j = it->j;
  p.s = it->s;
  p.h = it->h;
  p.w = it->w;
  p.l = p.k_prime + p.s + p.h;
  p.p = p.l - p.w;
  p.p1 = p.p;
  while (!is_prime(p.p1)) ++p.p1;
  p.b = p.w - p.s;
  return p;
}

// Each byte of y, shifted by i, picks one table entry, wrapping at 256: y = 0xFF with i = 3 reads
// v0[2]. m must not be zero.
std::uint32_t rand(std::uint32_t y, std::uint32_t i, std::uint32_t m) {
  const auto v0 = rand_table(0), v1 = rand_table(1), v2 = rand_table(2), v3 = rand_table(3);
  std::uint32_t x = v0[(y + i) & 0xFF] ^ v1[((y >> 8) + i) & 0xFF] ^ v2[((y >> 16) + i) & 0xFF] ^
                    v3[((y >> 24) + i) & 0xFF];
  return x % m;
}

// Finds the first d whose bound exceeds v: 5242 gives 1, 5243 gives 2. The cap needs w above 2.
std::uint32_t degree(std::uint32_t v, std::uint32_t w) {
  std::uint32_t d = 1;
  while (d < 30 && !(v < DEGREE_BOUNDS[d])) ++d;
  return std::min(d, w - 2);
}

Tuple tuple(const BlockParams& p, std::uint32_t x) {
  std::uint32_t a_ = 53591 + p.j * 997;
  // An odd multiplier keeps y distinct for distinct x modulo 2^32.
  if (a_ % 2 == 0) ++a_;
  std::uint32_t b_ = 10267 * (p.j + 1);
  std::uint32_t y = b_ + x * a_;  // modulo 2^32 by unsigned wrap-around
  Tuple t;
  std::uint32_t v = rand(y, 0, 1u << 20);
  t.d = degree(v, p.w);
  t.a = 1 + rand(y, 1, p.w - 1);
  t.b = rand(y, 2, p.w);
  t.d1 = t.d < 4 ? 2 + rand(x, 3, 2) : 2;
  t.a1 = 1 + rand(x, 4, p.p1 - 1);
  t.b1 = rand(x, 5, p.p1);
  return t;
}

void lt_columns(const BlockParams& p, std::uint32_t isi, std::vector<std::uint32_t>& out) {
  out.clear();
  Tuple t = tuple(p, isi);
  std::uint32_t b = t.b;
  out.push_back(b);
  for (std::uint32_t j = 1; j < t.d; ++j) {
    b = (b + t.a) % p.w;
    out.push_back(b);
  }
  // Steps run modulo the prime p1, so values from p up are skipped; a nonzero step reaches every
  // residue, so the loop ends.
  std::uint32_t b1 = t.b1;
  while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
  out.push_back(p.w + b1);
  for (std::uint32_t j = 1; j < t.d1; ++j) {
    b1 = (b1 + t.a1) % p.p1;
    while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
    out.push_back(p.w + b1);
  }
}

// Splits i into jl parts of il and js parts of is: 10 over 3 gives one 4 and two 3s. j must not be
// zero.
Partition partition(std::uint32_t i, std::uint32_t j) {
  Partition r;
  r.il = (i + j - 1) / j;
  r.is = i / j;
  r.jl = i - r.is * j;
  r.js = j - r.jl;
  return r;
}

}  // namespace quarn::raptorq
