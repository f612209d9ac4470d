// RaptorQ at the transfer's layout: a 4 MiB chunk is 8 blocks of 512 symbols of 1024 bytes.
// Figures are bytes of chunk per second on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/raptorq/codec.hpp"

namespace {

using namespace quarn::raptorq;

std::vector<std::uint8_t> chunk_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Full first sending: all source packets plus 11 repairs per block (R 81 over 8 blocks).
void BM_EncodeChunk(benchmark::State& state) {
  auto data = chunk_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto packets = encode_chunk(data, true, 0, 11);
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeChunk)->Arg(4 << 20)->Arg(1500 * 1024 + 300)->Unit(benchmark::kMillisecond);

// Decode with a share of each block's source symbols replaced by repair symbols (per mille).
void BM_DecodeChunk(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto lost_permille = static_cast<std::uint32_t>(state.range(1));
  auto data = chunk_bytes(length);
  auto params = *object_params(length);
  std::vector<Packet> feed;
  std::mt19937 rng(7);
  for (std::uint32_t sbn = 0; sbn < params.blocks; ++sbn) {
    const std::uint32_t k = params.block_symbols(sbn);
    const std::uint64_t off = params.block_offset(sbn);
    auto bytes = std::span<const std::uint8_t>(data).subspan(off, std::min<std::uint64_t>(k * 1024ull, length - off));
    auto enc = *BlockEncoder::create(bytes, k);
    std::vector<std::uint32_t> esis(k);
    for (std::uint32_t i = 0; i < k; ++i) esis[i] = i;
    std::shuffle(esis.begin(), esis.end(), rng);
    const std::uint32_t lost = lost_permille >= 1000 ? k : k * lost_permille / 1000;
    esis.resize(k - lost);
    std::sort(esis.begin(), esis.end());
    for (std::uint32_t i = 0; i < lost + 2; ++i) esis.push_back(k + i);
    for (auto esi : esis) {
      Packet pk{static_cast<std::uint8_t>(sbn), esi, std::vector<std::uint8_t>(1024)};
      enc.symbol(esi, pk.data.data());
      feed.push_back(std::move(pk));
    }
  }
  for (auto _ : state) {
    auto dec = *ChunkDecoder::create(length);
    for (const auto& pk : feed)
      if (*dec.add(pk.sbn, pk.esi, pk.data)) break;
    auto out = dec.take();
    if (out.size() != length || std::memcmp(out.data(), data.data(), length) != 0) state.SkipWithError("mismatch");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeChunk)
    ->Args({4 << 20, 0})
    ->Args({4 << 20, 50})
    ->Args({4 << 20, 200})
    ->Args({4 << 20, 1000})
    ->Args({1500 * 1024 + 300, 50})
    ->Unit(benchmark::kMillisecond);

}  // namespace
