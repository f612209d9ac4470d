#pragma once
// RaptorQ (RFC 6330) with the transfer's fixed layout: 1024-byte symbols, symbol alignment 8 and
// one sub-block. A chunk of L bytes is Kt = ceil(L / 1024) source symbols split into
// Z = ceil(Kt / 512) source blocks as RFC 6330's Partition says.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/raptorq/params.hpp"

namespace quarn::raptorq {

inline constexpr std::size_t SYMBOL_SIZE = 1024;
inline constexpr std::uint32_t BLOCK_TARGET = 512;  // source symbols per block the layout aims at
inline constexpr std::uint32_t MAX_BLOCKS = 255;
inline constexpr std::uint32_t MAX_ESI = (1u << 24) - 1;

// The object transmission parameters of one chunk.
struct ObjectParams {
  std::uint64_t length = 0;   // L
  std::uint32_t symbols = 0;  // Kt
  std::uint32_t blocks = 0;   // Z
  std::uint32_t kl = 0, ks = 0, zl = 0, zs = 0;

  std::uint32_t block_symbols(std::uint32_t sbn) const { return sbn < zl ? kl : ks; }
  std::uint64_t block_offset(std::uint32_t sbn) const {
    std::uint64_t first = std::min(sbn, zl);
    return (first * kl + (sbn - first) * static_cast<std::uint64_t>(ks)) * SYMBOL_SIZE;
  }
};

// Fails when the chunk needs more than 255 source blocks.
Result<ObjectParams> object_params(std::uint64_t length);

// One encoding symbol of a chunk, with its RFC 6330 FEC payload id.
struct Packet {
  std::uint8_t sbn = 0;
  std::uint32_t esi = 0;
  std::vector<std::uint8_t> data;  // SYMBOL_SIZE bytes
};

// Systematic encoder of one source block: solves the intermediate symbols once, after which any
// encoding symbol is a few symbol additions.
class BlockEncoder {
 public:
  // `source` holds the block's bytes; the last symbol is zero-padded. k is the block's K.
  static Result<BlockEncoder> create(std::span<const std::uint8_t> source, std::uint32_t k);
  std::uint32_t k() const { return k_; }
  // Writes encoding symbol `esi` (source for esi < K, repair after) to out[0..SYMBOL_SIZE).
  void symbol(std::uint32_t esi, std::uint8_t* out) const;

 private:
  BlockParams params_{};
  std::uint32_t k_ = 0;
  std::vector<std::uint8_t> source_;        // K symbols
  std::vector<std::uint8_t> rows_;          // the plan's rows after solving
  std::vector<std::uint32_t> column_row_;   // intermediate symbol -> row in rows_
};

// Decoder of one source block, fed one encoding symbol at a time.
class BlockDecoder {
 public:
  explicit BlockDecoder(std::uint32_t k);
  // Adds a symbol (duplicates are ignored) and tries to finish once K symbols are in. Returns
  // whether the block is decoded. `symbol` must hold SYMBOL_SIZE bytes.
  bool add(std::uint32_t esi, std::span<const std::uint8_t> symbol);
  bool complete() const { return complete_; }
  std::uint32_t k() const { return k_; }
  std::uint32_t received() const { return static_cast<std::uint32_t>(seen_.size()); }
  // K symbols of source once complete.
  std::span<const std::uint8_t> data() const { return source_; }

 private:
  bool try_decode();

  BlockParams params_{};
  std::uint32_t k_ = 0;
  bool complete_ = false;
  std::uint32_t have_source_ = 0;
  std::vector<bool> source_present_;
  std::vector<std::uint8_t> source_;         // K symbols, filled as source symbols arrive
  std::unordered_set<std::uint32_t> seen_;
  std::vector<std::uint32_t> repair_esis_;
  std::vector<std::uint8_t> repairs_;        // repair symbols in repair_esis_ order
};

// The chunk's packets: per block in order, all source packets then `repairs_per_block` repair
// packets starting at repair symbol `first_repair`; `with_source` false leaves out the source.
Result<std::vector<Packet>> encode_chunk(std::span<const std::uint8_t> chunk, bool with_source,
                                         std::uint32_t first_repair, std::uint32_t repairs_per_block);

// Decoder of one chunk of known length, fed one packet at a time.
class ChunkDecoder {
 public:
  static Result<ChunkDecoder> create(std::uint64_t length);
  const ObjectParams& params() const { return params_; }
  // Adds one symbol; true once every block is decoded. Fails for a block number past Z.
  Result<bool> add(std::uint8_t sbn, std::uint32_t esi, std::span<const std::uint8_t> symbol);
  bool complete() const { return remaining_ == 0; }
  // Symbols block `sbn` still needs before it can decode: 0 once it has, at least 1 until then (a
  // block holding K symbols whose solve failed needs one more).
  std::uint32_t missing(std::uint8_t sbn) const;
  // Distinct symbols block `sbn` has taken.
  std::uint32_t received(std::uint8_t sbn) const;
  // The chunk's L bytes once complete.
  std::vector<std::uint8_t> take();

 private:
  ObjectParams params_{};
  std::vector<std::unique_ptr<BlockDecoder>> blocks_;
  std::uint32_t remaining_ = 0;
};

}  // namespace quarn::raptorq
