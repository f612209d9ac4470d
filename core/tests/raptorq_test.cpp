/*
 * Tests the RaptorQ erasure code from the bottom up: constant tables and block parameters, GF(256)
 * arithmetic, the split of an object into blocks, the solver, then the encoder and decoders. The
 * codec tests encode known bytes, drop, repeat or replace symbols, and require the decoder to
 * return the same bytes. Symbols are 1024 bytes, identified by block number (sbn) and symbol
 * number within the block (esi), where ids from K upward are repairs. Random data and losses come
 * from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/raptorq/codec.hpp"
#include "core/raptorq/gf256.hpp"
#include "core/raptorq/params.hpp"
#include "core/raptorq/solver.hpp"
#include "core/raptorq/tables.hpp"

namespace quarn::raptorq {
namespace {

// The output sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on
// every platform.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(RaptorqTables, SpotValues) {
  auto rows = systematic_indices();
  ASSERT_EQ(rows.size(), 477u);
  // Checking the first and last rows along with the count shows up a table that is shifted or cut
  // short.
  EXPECT_EQ(rows.front().k_prime, 10u);
  EXPECT_EQ(rows.front().j, 254u);
  EXPECT_EQ(rows.front().s, 7u);
  EXPECT_EQ(rows.front().h, 10u);
  EXPECT_EQ(rows.front().w, 17u);
  EXPECT_EQ(rows.back().k_prime, 56403u);
  EXPECT_EQ(rows.back().j, 471u);
  EXPECT_EQ(rows.back().s, 907u);
  EXPECT_EQ(rows.back().h, 16u);
  EXPECT_EQ(rows.back().w, 56951u);
  auto p1002 = block_params(1002);
  ASSERT_TRUE(p1002);
  EXPECT_EQ(p1002->j, 299u);
  EXPECT_EQ(p1002->s, 59u);
  EXPECT_EQ(p1002->h, 10u);
  EXPECT_EQ(p1002->w, 1021u);
  EXPECT_EQ(rand_table(0)[0], 251291136u);
  EXPECT_EQ(rand_table(1)[0], 807385413u);
  EXPECT_EQ(rand_table(2)[0], 1629829892u);
  EXPECT_EQ(rand_table(3)[0], 1191369816u);
  EXPECT_EQ(rand_table(0)[255], 1358307511u);
  EXPECT_EQ(rand_table(3)[255], 3432275192u);
}

TEST(RaptorqParams, BlockOf512) {
  // 512 is not a table size, so the block is padded up to the next one, 526. The rest follows: L =
  // K' + S + H = 526 + 41 + 10 = 577, P = L - W = 577 - 541 = 36, and P1 is the smallest prime not
  // below P, 37.
  auto p = block_params(512);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->k_prime, 526u);
  EXPECT_EQ(p->j, 923u);
  EXPECT_EQ(p->s, 41u);
  EXPECT_EQ(p->h, 10u);
  EXPECT_EQ(p->w, 541u);
  EXPECT_EQ(p->l, 577u);
  EXPECT_EQ(p->p, 36u);
  EXPECT_EQ(p->p1, 37u);
  // One more than the largest K' in the table, so no row can hold it.
  EXPECT_FALSE(block_params(56404));
  EXPECT_EQ(block_params(1)->k_prime, 10u);
}

TEST(RaptorqParams, GaloisField) {
  EXPECT_EQ(gf::exp(8), 0x1D);  // alpha^8 reduces by x^8 + x^4 + x^3 + x^2 + 1
  // Starts at 1 because zero has neither an inverse nor a logarithm.
  for (unsigned a = 1; a < 256; ++a) {
    auto x = static_cast<std::uint8_t>(a);
    EXPECT_EQ(gf::mul(x, gf::inv(x)), 1) << a;
    EXPECT_EQ(gf::exp(gf::log(x)), x);
  }
  EXPECT_EQ(gf::mul(0x53, 0xCA), gf::mul(0xCA, 0x53));
}

// The vector kernels must agree with byte-wise field arithmetic at every length and factor.
TEST(RaptorqParams, KernelsMatchFieldArithmetic) {
  auto src = random_bytes(1031, 1), base = random_bytes(1031, 2);
  for (unsigned c = 0; c < 256; c += 7) {
    // Lengths just below, at and above multiples of 16 exercise both the vector loop and the
    // leftover tail bytes.
    for (std::size_t n : {1u, 15u, 16u, 31u, 33u, 64u, 100u, 1024u, 1031u}) {
      auto dst = base, scaled = base;
      gf::mul_add(dst.data(), src.data(), static_cast<std::uint8_t>(c), n);
      gf::scale(scaled.data(), static_cast<std::uint8_t>(c), n);
      // Runs over the whole buffer rather than n bytes, so a kernel that writes past its length is
      // caught. With c = 0, mul_add must leave dst as it was and scale must clear the first n
      // bytes.
      for (std::size_t i = 0; i < 1031; ++i) {
        std::uint8_t want = i < n ? base[i] ^ gf::mul(static_cast<std::uint8_t>(c), src[i]) : base[i];
        std::uint8_t want_scaled = i < n ? gf::mul(static_cast<std::uint8_t>(c), base[i]) : base[i];
        ASSERT_EQ(dst[i], want) << "c=" << c << " n=" << n << " i=" << i << " " << gf::kernel_name();
        ASSERT_EQ(scaled[i], want_scaled) << "c=" << c << " n=" << n << " i=" << i;
      }
    }
  }
}

TEST(RaptorqParams, ObjectPartitioning) {
  struct Case {
    std::uint64_t length;
    std::uint32_t kt, z, kl, ks, zl;
  };
  // A block holds at most 512 symbols, and sizes within an object differ by at most one. For 1025
  // symbols, three blocks are needed: zl = 2 of kl = 342 and one of ks = 341. One byte over 1024
  // symbols gives the same split, and an empty object still has one block of one symbol.
  for (auto c : {Case{4u << 20, 4096, 8, 512, 512, 0}, Case{16u << 20, 16384, 32, 512, 512, 0},
                 Case{8u << 20, 8192, 16, 512, 512, 0}, Case{1500, 2, 1, 2, 2, 0}, Case{0, 1, 1, 1, 1, 0},
                 Case{1025 * 1024, 1025, 3, 342, 341, 2}, Case{1024 * 1024 + 1, 1025, 3, 342, 341, 2}}) {
    auto o = object_params(c.length);
    ASSERT_TRUE(o) << c.length;
    EXPECT_EQ(o->symbols, c.kt) << c.length;
    EXPECT_EQ(o->blocks, c.z) << c.length;
    EXPECT_EQ(o->kl, c.kl) << c.length;
    EXPECT_EQ(o->ks, c.ks) << c.length;
    EXPECT_EQ(o->zl, c.zl) << c.length;
    std::uint64_t total = 0;
    for (std::uint32_t b = 0; b < o->blocks; ++b) {
      // Blocks lie end to end: in the 1025-symbol case the third starts at symbol 684, byte
      // 700416.
      EXPECT_EQ(o->block_offset(b), total * SYMBOL_SIZE);
      total += o->block_symbols(b);
    }
    EXPECT_EQ(total, c.kt);
  }
  // 255 full blocks of 512 symbols is the largest object; one more byte would need a 256th block.
  EXPECT_TRUE(object_params(255ull * 512 * 1024));
  EXPECT_FALSE(object_params(255ull * 512 * 1024 + 1));
}

TEST(RaptorqSolver, SystematicRowsSolvableForEveryTableSizeUpTo526) {
  for (const auto& row : systematic_indices()) {
    // Stopping here relies on rows being in ascending order of K'. 526 is the size a full
    // 512-symbol block is padded to.
    if (row.k_prime > 526) break;
    auto p = block_params(row.k_prime);
    ASSERT_TRUE(p);
    std::vector<std::uint32_t> isis(p->k_prime);
    for (std::uint32_t i = 0; i < p->k_prime; ++i) isis[i] = i;
    Plan plan;
    EXPECT_TRUE(solve(*p, isis, plan)) << "K' " << row.k_prime;
  }
}

// A systematic code: the encoder's symbols below K are the source, and re-encoding the decoded
// intermediate symbols gives the source back.
TEST(RaptorqCodec, SourcePacketsCarryTheSource) {
  // 5220 bytes make six symbols, the last with 100 bytes of data and 924 of zero padding.
  auto data = random_bytes(5 * 1024 + 100, 3);
  auto packets = encode_chunk(data, true, 0, 2);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 6u + 2u);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const auto& pk = (*packets)[i];
    EXPECT_EQ(pk.sbn, 0);
    EXPECT_EQ(pk.esi, i);
    std::size_t n = std::min<std::size_t>(1024, data.size() - i * 1024);
    EXPECT_EQ(0, std::memcmp(pk.data.data(), data.data() + i * 1024, n));
    for (std::size_t j = n; j < 1024; ++j) ASSERT_EQ(pk.data[j], 0);
  }
  auto enc = BlockEncoder::create(data, 6);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> sym(1024);
  enc->symbol(2, sym.data());
  EXPECT_EQ(0, std::memcmp(sym.data(), data.data() + 2048, 1024));
  // Id 6 is the first repair after six source symbols, so it must equal the packet that follows
  // the source in encode_chunk's output.
  enc->symbol(6, sym.data());
  EXPECT_EQ(sym, (*packets)[6].data);
}

// Which symbols reach the decoder in a round trip; the switch in the test turns each value into a
// list of ids.
enum class Loss { None, TenPercent, RepairsOnly, ExactlyK, Duplicates };

struct RoundTrip {
  std::uint32_t k;
  Loss loss;
};

class RaptorqRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RaptorqRoundTrip, ReturnsTheBytes) {
  const auto [k, loss] = GetParam();
  // Taking 333 bytes off leaves the last symbol short but still needs k symbols. A block of one
  // symbol stays full.
  auto data = random_bytes(static_cast<std::size_t>(k) * 1024 - (k > 1 ? 333 : 0), k * 31 + 7);
  auto enc = BlockEncoder::create(data, k);
  ASSERT_TRUE(enc) << enc.error().message;
  auto symbol = [&](std::uint32_t esi) {
    std::vector<std::uint8_t> s(1024);
    enc->symbol(esi, s.data());
    return s;
  };
  std::mt19937 rng(k);
  std::vector<std::uint32_t> esis;
  switch (loss) {
    case Loss::None:
      for (std::uint32_t i = 0; i < k; ++i) esis.push_back(i);
      break;
    case Loss::TenPercent: {
      // At least one symbol is lost, so k = 1 decodes from repairs alone. For k = 512, 51 are lost
      // and 53 repairs sent, two more than needed.
      std::uint32_t lost = std::max<std::uint32_t>(1, k / 10);
      for (std::uint32_t i = 0; i < k; ++i) esis.push_back(i);
      std::shuffle(esis.begin(), esis.end(), rng);
      // Shuffling before the cut makes the loss a random subset instead of the tail.
      esis.resize(k - lost);
      for (std::uint32_t i = 0; i < lost + 2; ++i) esis.push_back(k + i);
      break;
    }
    case Loss::RepairsOnly:
      for (std::uint32_t i = 0; i < k + 2; ++i) esis.push_back(k + 1000 + i);
      break;
    case Loss::ExactlyK: {
      for (std::uint32_t i = 0; i < k; ++i) esis.push_back(i);
      std::shuffle(esis.begin(), esis.end(), rng);
      // Half the source, rounded up, is replaced one for one: k = 11 keeps 5 source symbols and
      // adds 6 repairs.
      std::uint32_t lost = (k + 1) / 2;
      esis.resize(k - lost);
      for (std::uint32_t i = 0; i < lost; ++i) esis.push_back(k + 50 + i);
      break;
    }
    case Loss::Duplicates:
      // Source symbol 0 never arrives and the others come twice. Repair k + 7 comes four times
      // among four distinct ones, so a decoder that counted repeats as progress would try to solve
      // with too few symbols.
      for (std::uint32_t i = 1; i < k; ++i) esis.push_back(i), esis.push_back(i);
      for (std::uint32_t i = 0; i < 4; ++i) esis.push_back(k + 7), esis.push_back(k + 8 + i);
      break;
  }
  BlockDecoder dec(k);
  bool done = false;
  std::size_t used = 0;
  for (auto esi : esis) {
    auto s = symbol(esi);
    ++used;
    done = dec.add(esi, s);
    if (done) break;
  }
  // Exactly K symbols decode with probability about 99%; the ids are fixed, so the case is
  // deterministic, and a set that is singular must finish with a few more repairs.
  for (std::uint32_t extra = 0; !done && extra < 3; ++extra) {
    // Ids from k + 5000 lie above those used before, which reach at most k + 1513, so each one is
    // new to the decoder.
    auto s = symbol(k + 5000 + extra);
    done = dec.add(k + 5000 + extra, s);
  }
  ASSERT_TRUE(done) << "k=" << k << " symbols=" << used;
  // Compares only the original length, since the decoder was given k and knows nothing of the
  // padding.
  ASSERT_EQ(0, std::memcmp(dec.data().data(), data.data(), data.size()));
}

std::vector<RoundTrip> round_trips() {
  std::vector<RoundTrip> out;
  for (std::uint32_t k : {1u, 2u, 10u, 11u, 100u, 511u, 512u})
    for (auto l : {Loss::None, Loss::TenPercent, Loss::RepairsOnly, Loss::ExactlyK, Loss::Duplicates})
      out.push_back({k, l});
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllSizes, RaptorqRoundTrip, ::testing::ValuesIn(round_trips()));

TEST(RaptorqCodec, FewerThanKSymbolsWaitForOneMore) {
  const std::uint32_t k = 100;
  auto data = random_bytes(k * 1024, 9);
  auto enc = BlockEncoder::create(data, k);
  ASSERT_TRUE(enc);
  BlockDecoder dec(k);
  std::vector<std::uint8_t> s(1024);
  // Source symbol 0 is held back, so the decoder has 99 of 100 symbols and must not report success
  // early.
  for (std::uint32_t esi = 1; esi < k; ++esi) {
    enc->symbol(esi, s.data());
    ASSERT_FALSE(dec.add(esi, s));
  }
  EXPECT_FALSE(dec.complete());
  EXPECT_EQ(dec.received(), k - 1);
  enc->symbol(k, s.data());
  ASSERT_TRUE(dec.add(k, s));
  EXPECT_EQ(0, std::memcmp(dec.data().data(), data.data(), data.size()));
}

TEST(RaptorqCodec, ChunkRoundTripOverSeveralBlocks) {
  // 1025 symbols: three blocks of 342, 342 and 341, the last symbol short.
  auto data = random_bytes(1025 * 1024 - 500, 11);
  // Repairs are counted per block: 6 for each of three blocks gives the 18 below.
  auto packets = encode_chunk(data, true, 0, 6);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1025u + 18u);
  auto dec = ChunkDecoder::create(data.size());
  ASSERT_TRUE(dec);
  std::mt19937 rng(5);
  bool done = false;
  for (const auto& pk : *packets) {
    if (pk.esi < 342 && rng() % 100 < 1) continue;  // about 1% of the source lost
    auto r = dec->add(pk.sbn, pk.esi, pk.data);
    ASSERT_TRUE(r);
    // The loop goes on after the chunk is complete, so late packets must still be accepted and the
    // last one must still report completion.
    done = *r;
  }
  ASSERT_TRUE(done);
  // The decoder was created with the byte length, so the result must come back without the padding
  // of the short last symbol.
  EXPECT_EQ(dec->take(), data);
  // Blocks are numbered 0 to 2, so block 3 is refused.
  EXPECT_FALSE(dec->add(3, 0, std::vector<std::uint8_t>(1024)));
}

TEST(RaptorqCodec, RepairPacketsStartAtTheRequestedId) {
  auto data = random_bytes(600 * 1024, 12);  // two blocks of 300
  auto packets = encode_chunk(data, false, 4, 4);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*packets)[i].sbn, i / 4);
    // Repair ids start after the block's own source symbols: packet 5 is in block 1 with id 300 +
    // 4 + 1 = 305.
    EXPECT_EQ((*packets)[i].esi, 300 + 4 + i % 4);
  }
  // The first repair would have id MAX_ESI and the second would pass it, so the whole call fails.
  EXPECT_FALSE(encode_chunk(data, false, MAX_ESI - 300, 2));
}

}  // namespace
}  // namespace quarn::raptorq
