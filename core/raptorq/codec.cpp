/*
 * Encodes chunks into RaptorQ packets and rebuilds them from whichever packets arrive. A chunk is
 * cut into blocks by object_params; encode_chunk runs one BlockEncoder per block that needs repair
 * symbols, and ChunkDecoder routes packets to one BlockDecoder per block. Both sides solve a
 * linear system for the intermediate symbols and then XOR a few of those to get a wanted symbol.
 * The order of equations handed to solve must match the order of data rows handed to apply. The
 * cache of encoder plans is shared between threads under a mutex, while scratch buffers are per
 * thread.
 */
#include "core/raptorq/codec.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "core/raptorq/gf256.hpp"
#include "core/raptorq/solver.hpp"

namespace quarn::raptorq {
namespace {

constexpr std::size_t T = SYMBOL_SIZE;
// Blocks of the transfer's layout have at most 512 symbols; the dense coefficient matrix of the
// solve grows with the square of K, so far larger blocks are refused rather than attempted.
constexpr std::uint32_t MAX_BLOCK_SYMBOLS = 8192;

// Zero rows of a system with the constraint rows first and then the ISIs 0..K'-1 in order.
std::vector<bool> systematic_zero_rows(const BlockParams& p, std::uint32_t k) {
  // The rows from k to k_prime - 1 stand for padding symbols that are zero and not sent. With k =
  // 11 and k_prime = 12 that is one row, s + h + 11.
  std::vector<bool> zero(p.s + p.h + p.k_prime, false);
  for (std::uint32_t r = 0; r < p.s + p.h; ++r) zero[r] = true;
  for (std::uint32_t i = k; i < p.k_prime; ++i) zero[p.s + p.h + i] = true;
  return zero;
}

// The systematic solve depends only on K; its pruned plan is kept for the life of the process.
std::shared_ptr<const Plan> systematic_plan(const BlockParams& p, std::uint32_t k) {
  static std::mutex mu;
  static std::map<std::uint32_t, std::shared_ptr<const Plan>> cache;
  {
    // Held only for the lookup, so a long solve does not block other threads. Two threads may then
    // solve the same k at once; emplace keeps the first plan and both return it.
    std::lock_guard lock(mu);
    if (auto it = cache.find(k); it != cache.end()) return it->second;
  }
  std::vector<std::uint32_t> isis(p.k_prime);
  for (std::uint32_t i = 0; i < p.k_prime; ++i) isis[i] = i;
  Plan plan;
  if (!solve(p, isis, plan)) return nullptr;  // the systematic rows are always solvable; checked by the tests
  std::vector<std::uint32_t> all(p.l);
  for (std::uint32_t c = 0; c < p.l; ++c) all[c] = c;
  // All columns are wanted, since a repair symbol may draw on any intermediate symbol. The zero
  // rows depend on k and not just on k_prime, which is why the cache is keyed by k.
  prune(plan, all, systematic_zero_rows(p, k));
  plan.ops.shrink_to_fit();
  auto shared = std::make_shared<const Plan>(std::move(plan));
  std::lock_guard lock(mu);
  return cache.emplace(k, std::move(shared)).first->second;
}

Result<BlockParams> params_for(std::uint32_t k) {
  // Checked before the plan lookup, which also bounds the number of cached plans.
  if (k == 0 || k > MAX_BLOCK_SYMBOLS)
    return fail(ErrorKind::Other, fmt::format("raptorq: unsupported block of {} symbols", k));
  auto p = block_params(k);
  if (!p) return fail(ErrorKind::Other, fmt::format("raptorq: unsupported block of {} symbols", k));
  return *p;
}

}  // namespace

Result<ObjectParams> object_params(std::uint64_t length) {
  ObjectParams o;
  o.length = length;
  // An empty chunk still gets one symbol, and so one block.
  std::uint64_t kt = std::max<std::uint64_t>(1, (length + T - 1) / T);
  std::uint64_t z = (kt + BLOCK_TARGET - 1) / BLOCK_TARGET;
  // Must come before the narrowing casts below: 255 blocks of 512 symbols are at most 130560
  // symbols, which fits 32 bits.
  if (z > MAX_BLOCKS)
    return fail(ErrorKind::Other,
                fmt::format("raptorq: {} bytes need {} source blocks (at most {})", length, z, MAX_BLOCKS));
  o.symbols = static_cast<std::uint32_t>(kt);
  o.blocks = static_cast<std::uint32_t>(z);
  // A chunk of 1048577 bytes has 1025 symbols and 3 blocks: two of 342 symbols (kl, zl) and one of
  // 341 (ks, zs). The larger blocks come first, as block_offset assumes.
  Partition part = partition(o.symbols, o.blocks);
  o.kl = part.il, o.ks = part.is, o.zl = part.jl, o.zs = part.js;
  return o;
}

Result<BlockEncoder> BlockEncoder::create(std::span<const std::uint8_t> source, std::uint32_t k) {
  auto p = params_for(k);
  if (!p) return std::unexpected(p.error());
  if (source.size() > static_cast<std::size_t>(k) * T)
    return fail(ErrorKind::Other, "raptorq: block source larger than K symbols");
  auto plan = systematic_plan(*p, k);
  if (!plan) return fail(ErrorKind::Other, fmt::format("raptorq: no systematic solution for K {}", k));
  BlockEncoder e;
  e.params_ = *p;
  e.k_ = k;
  e.source_.assign(static_cast<std::size_t>(k) * T, 0);
  std::memcpy(e.source_.data(), source.data(), source.size());
  e.rows_.assign(static_cast<std::size_t>(plan->rows) * T, 0);
  // The source goes right after the s + h constraint rows. The rows before it and the padding rows
  // after it stay zero from the assign, as the pruned plan expects.
  std::memcpy(e.rows_.data() + static_cast<std::size_t>(p->s + p->h) * T, e.source_.data(), e.source_.size());
  // Solves in place; from here on column_row_ tells which row holds each intermediate symbol.
  apply(*plan, e.rows_.data(), T);
  e.column_row_ = plan->column_row;
  return e;
}

void BlockEncoder::symbol(std::uint32_t esi, std::uint8_t* out) const {
  if (esi < k_) {
    std::memcpy(out, source_.data() + static_cast<std::size_t>(esi) * T, T);
    return;
  }
  thread_local std::vector<std::uint32_t> cols;
  // Repair ids skip the padding: with k = 11 and k_prime = 12, esi 11 becomes internal id 12,
  // because 11 is the padding symbol. The decoder adds the same shift.
  lt_columns(params_, esi + (params_.k_prime - k_), cols);
  // The first column is copied and the others added, so the caller need not clear out.
  std::memcpy(out, rows_.data() + static_cast<std::size_t>(column_row_[cols[0]]) * T, T);
  for (std::size_t i = 1; i < cols.size(); ++i)
    gf::add(out, rows_.data() + static_cast<std::size_t>(column_row_[cols[i]]) * T, T);
}

BlockDecoder::BlockDecoder(std::uint32_t k) : k_(k) {
  // A constructor cannot return an error, so an unsupported k is clamped here just for the lookup;
  // add() then ignores every symbol of such a block.
  if (auto p = block_params(std::min(k, MAX_BLOCK_SYMBOLS))) params_ = *p;
  source_present_.assign(k, false);
  source_.assign(static_cast<std::size_t>(k) * T, 0);
}

bool BlockDecoder::add(std::uint32_t esi, std::span<const std::uint8_t> symbol) {
  if (complete_ || symbol.size() < T || k_ == 0 || k_ > MAX_BLOCK_SYMBOLS || esi > MAX_ESI) return complete_;
  // Duplicates must not count, because seen_ also decides when there are enough symbols to try a
  // solve.
  if (!seen_.insert(esi).second) return false;
  if (esi < k_) {
    std::memcpy(source_.data() + static_cast<std::size_t>(esi) * T, symbol.data(), T);
    source_present_[esi] = true;
    ++have_source_;
  } else {
    repair_esis_.push_back(esi);
    repairs_.insert(repairs_.end(), symbol.begin(), symbol.begin() + T);
  }
  // With every source symbol present there is nothing to solve.
  if (have_source_ == k_) return complete_ = true;
  if (seen_.size() < k_) return false;
  // Reached again for each new symbol once k are in, as k symbols do not always give a solvable
  // system.
  return complete_ = try_decode();
}

bool BlockDecoder::try_decode() {
  const BlockParams& p = params_;
  const std::uint32_t pad = p.k_prime - k_;
  std::vector<std::uint32_t> isis;
  isis.reserve(pad + seen_.size());
  // The equations go in as padding, source symbols by rising esi, then repairs in arrival order.
  // The data rows below are filled in the same order; changing one without the other decodes
  // garbage.
  for (std::uint32_t i = k_; i < p.k_prime; ++i) isis.push_back(i);
  for (std::uint32_t i = 0; i < k_; ++i)
    if (source_present_[i]) isis.push_back(i);
  for (auto esi : repair_esis_) isis.push_back(esi + pad);
  thread_local Plan plan_storage;
  Plan* plan = &plan_storage;
  // Nothing in the block has changed yet, so after a failed solve it simply waits for another
  // symbol.
  if (!solve(p, isis, *plan)) return false;

  // Only the intermediate symbols the missing source symbols are made of need solving.
  std::vector<std::uint32_t> missing, needed, cols;
  std::vector<bool> want(p.l, false);
  for (std::uint32_t i = 0; i < k_; ++i) {
    if (source_present_[i]) continue;
    missing.push_back(i);
    lt_columns(p, i, cols);
    for (auto c : cols)
      if (!want[c]) want[c] = true, needed.push_back(c);
  }
  const std::uint32_t first = p.s + p.h;
  std::vector<bool> zero(plan->rows, false);
  // The constraint and padding rows carry zeros, so received data starts at row first + pad. With
  // k = 11, k_prime = 12 and esi 3 lost, one padding row, ten source rows and one repair row
  // follow the constraints.
  for (std::uint32_t r = 0; r < first + pad; ++r) zero[r] = true;
  prune(*plan, needed, std::move(zero));

  thread_local std::vector<std::uint8_t> rows;
  // The buffer is reused between blocks, so it must be cleared in full: the zero rows would
  // otherwise hold bytes of an earlier block.
  rows.assign(static_cast<std::size_t>(plan->rows) * T, 0);
  std::uint32_t r = first + pad;
  for (std::uint32_t i = 0; i < k_; ++i)
    if (source_present_[i]) std::memcpy(rows.data() + static_cast<std::size_t>(r++) * T, source_.data() + i * T, T);
  // By now r is just past the last source row, and repairs_ is already in repair_esis_ order, so
  // one copy places them all.
  std::memcpy(rows.data() + static_cast<std::size_t>(r) * T, repairs_.data(), repairs_.size());
  apply(*plan, rows.data(), T);

  for (auto i : missing) {
    std::uint8_t* out = source_.data() + static_cast<std::size_t>(i) * T;
    lt_columns(p, i, cols);
    // Adds onto the zeros the constructor put there; the slot of a missing symbol has not been
    // written before this.
    for (auto c : cols) gf::add(out, rows.data() + static_cast<std::size_t>(plan->column_row[c]) * T, T);
    source_present_[i] = true;
  }
  have_source_ = k_;
  // The block may wait long for the rest of the chunk, so the repair bytes are freed now. seen_
  // stays, as received() counts from it.
  repairs_.clear();
  repairs_.shrink_to_fit();
  return true;
}

Result<std::vector<Packet>> encode_chunk(std::span<const std::uint8_t> chunk, bool with_source,
                                         std::uint32_t first_repair, std::uint32_t repairs_per_block) {
  auto params = object_params(chunk.size());
  if (!params) return std::unexpected(params.error());
  std::vector<Packet> out;
  std::size_t per_block = (with_source ? params->kl : 0) + repairs_per_block;
  out.reserve(per_block * params->blocks);
  for (std::uint32_t sbn = 0; sbn < params->blocks; ++sbn) {
    const std::uint32_t k = params->block_symbols(sbn);
    const std::uint64_t off = std::min<std::uint64_t>(params->block_offset(sbn), chunk.size());
    const std::uint64_t len = std::min<std::uint64_t>(static_cast<std::uint64_t>(k) * T, chunk.size() - off);
    auto bytes = chunk.subspan(off, len);
    if (with_source) {
      for (std::uint32_t esi = 0; esi < k; ++esi) {
        Packet pk{static_cast<std::uint8_t>(sbn), esi, std::vector<std::uint8_t>(T, 0)};
        std::size_t at = static_cast<std::size_t>(esi) * T;
        // A short last symbol keeps its zero tail: a chunk of 1500 bytes gives symbol 1 its last
        // 476 bytes and 548 zeros.
        if (at < bytes.size()) std::memcpy(pk.data.data(), bytes.data() + at, std::min(T, bytes.size() - at));
        out.push_back(std::move(pk));
      }
    }
    // Skips the costly solve when only source packets are wanted, and keeps the subtraction below
    // from starting at zero.
    if (repairs_per_block == 0) continue;
    if (static_cast<std::uint64_t>(k) + first_repair + repairs_per_block - 1 > MAX_ESI)
      return fail(ErrorKind::Other, fmt::format("raptorq: repair symbols {}+{} do not fit the 24-bit symbol id",
                                                first_repair, repairs_per_block));
    auto enc = BlockEncoder::create(bytes, k);
    if (!enc) return std::unexpected(enc.error());
    for (std::uint32_t i = 0; i < repairs_per_block; ++i) {
      // Repair ids start right after the block's own k, so the same first_repair gives different
      // ids in blocks of different size.
      Packet pk{static_cast<std::uint8_t>(sbn), k + first_repair + i, std::vector<std::uint8_t>(T)};
      enc->symbol(pk.esi, pk.data.data());
      out.push_back(std::move(pk));
    }
  }
  return out;
}

Result<ChunkDecoder> ChunkDecoder::create(std::uint64_t length) {
  auto params = object_params(length);
  if (!params) return std::unexpected(params.error());
  ChunkDecoder d;
  d.params_ = *params;
  // The entries stay null until a block's first packet arrives, so untouched blocks cost no symbol
  // memory.
  d.blocks_.resize(params->blocks);
  d.remaining_ = params->blocks;
  return d;
}

Result<bool> ChunkDecoder::add(std::uint8_t sbn, std::uint32_t esi, std::span<const std::uint8_t> symbol) {
  if (sbn >= params_.blocks)
    return fail(ErrorKind::Other, fmt::format("raptorq: source block {} past the chunk's {}", sbn, params_.blocks));
  if (symbol.size() != T) return fail(ErrorKind::Other, fmt::format("raptorq: symbol of {} bytes", symbol.size()));
  auto& block = blocks_[sbn];
  if (!block) block = std::make_unique<BlockDecoder>(params_.block_symbols(sbn));
  // A finished block's add() returns true again, so without this exit a late packet would lower
  // remaining_ twice for one block.
  if (block->complete()) return complete();
  if (block->add(esi, symbol)) --remaining_;
  return complete();
}

std::uint32_t ChunkDecoder::missing(std::uint8_t sbn) const {
  if (sbn >= params_.blocks) return 0;
  const auto& block = blocks_[sbn];
  const std::uint32_t k = params_.block_symbols(sbn);
  if (!block) return k;
  if (block->complete()) return 0;
  // With k = 512, 500 symbols leave 12 missing; 512 or more after a failed solve give 1. The
  // comparison keeps the unsigned subtraction from wrapping.
  return std::max<std::uint32_t>(1, k > block->received() ? k - block->received() : 0);
}

std::uint32_t ChunkDecoder::received(std::uint8_t sbn) const {
  if (sbn >= params_.blocks || !blocks_[sbn]) return 0;
  return blocks_[sbn]->received();
}

std::vector<std::uint8_t> ChunkDecoder::take() {
  std::vector<std::uint8_t> out;
  if (!complete()) return out;
  out.reserve(params_.length);
  for (auto& block : blocks_) {
    auto data = block->data();
    // Cuts the zero padding off the end: a chunk of 1500 bytes decodes to 2048, of which 1500 are
    // taken.
    std::size_t n = std::min<std::uint64_t>(data.size(), params_.length - out.size());
    out.insert(out.end(), data.begin(), data.begin() + n);
    // Each block is freed once copied, to hold down peak memory. That makes take() a one-time
    // call: complete() stays true, but the blocks are gone.
    block.reset();
  }
  return out;
}

}  // namespace quarn::raptorq
