// The hardware benchmark's hash and cipher stages against bare loops doing the same work. The stage
// figures use the rate each stage reports itself (its timed loop only); a stage should stay within a
// few percent of its bare loop, so that a stored baseline describes the machine, not the harness.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <blake3.h>
#include <openssl/evp.h>

#include "agent/bench/bench_payload.hpp"
#include "agent/bench/cpu_bench.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t MIB = 64;  // one hash pass; 49,711 sealed records

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Turns the rate a stage measured over its own timed loop back into seconds, so the stage's setup
// stays out of the reported time: 67,108,864 bytes at 2,000,000,000 bytes per second become about
// 33.6 ms.
void report_stage(benchmark::State& state, double bytes, const Result<double>& rate) {
  // Checked before the division below, since a zero rate would yield an infinite iteration time.
  if (!rate || *rate <= 0) {
    state.SkipWithError("stage failed");
    return;
  }
  state.SetIterationTime(bytes / *rate);
}

void BM_HashStage(benchmark::State& state) {
  const double bytes = static_cast<double>(hash_bench_bytes(MIB));
  for (auto _ : state) report_stage(state, bytes, hash_bench_blocking(MIB));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hash_bench_bytes(MIB)));
}

// Fills the buffer once, outside the timing, and hashes it piece by piece. Each update reads a
// full HASH_BENCH_PIECE, so the buffer size must stay a multiple of it or the last read runs past
// the end.
void BM_HashBare(benchmark::State& state) {
  std::vector<std::uint8_t> buf(HASH_BENCH_BUFFER);
  fill_bench_stream(BENCH_HASH_LABEL, buf);
  std::uint8_t out[BLAKE3_OUT_LEN];
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint64_t off = 0; off < buf.size(); off += HASH_BENCH_PIECE) {
      // A fresh hasher for each piece, so every piece also pays for its own init and finalize.
      blake3_hasher h;
      blake3_hasher_init(&h);
      blake3_hasher_update(&h, buf.data() + off, HASH_BENCH_PIECE);
      blake3_hasher_finalize(&h, out, sizeof out);
      benchmark::DoNotOptimize(out);
    }
    state.SetIterationTime(secs_since(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_CipherStage(benchmark::State& state) {
  const auto cipher = static_cast<BenchCipher>(state.range(0));
  // Counts whole records rather than MIB itself, as the bare loop does, so both rates cover the
  // same payload; tags are not counted.
  const double bytes = static_cast<double>(cpu_bench_records(MIB) * CPU_BENCH_RECORD);
  for (auto _ : state) report_stage(state, bytes, cpu_bench_blocking(MIB, cipher));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string(bench_cipher_name(cipher)));
}

void BM_CipherBare(benchmark::State& state) {
  const auto cipher = static_cast<BenchCipher>(state.range(0));
  const auto records = cpu_bench_records(MIB);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is set once, outside the timing; the nonce follows per record.
  EVP_EncryptInit_ex(ctx, cipher == BenchCipher::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(), nullptr,
                     bench_aead_key().data(), nullptr);
  std::array<std::uint8_t, CPU_BENCH_RECORD> record{};
  std::array<std::uint8_t, CPU_BENCH_TAG> tag{};
  std::array<std::uint8_t, CPU_BENCH_NONCE> nonce{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint64_t c = 0; c < records; ++c) {
      // The record number, little-endian, in the first 8 bytes; the rest stay zero. Record 258
      // starts 02 01 00.
      for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(c >> (8 * i));
      int len = 0, fin = 0;
      // Null cipher and key keep those already in the context, so only the nonce changes.
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      // Encrypts in place: one record's ciphertext is the next one's plaintext, which saves a
      // refill inside the timed loop.
      EVP_EncryptUpdate(ctx, record.data(), &len, record.data(), static_cast<int>(record.size()));
      // Must precede the tag request, because finalizing computes the tag; these modes add no
      // output bytes here.
      EVP_EncryptFinal_ex(ctx, record.data() + len, &fin);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data());
    }
    benchmark::DoNotOptimize(tag);
    state.SetIterationTime(secs_since(start));
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records * CPU_BENCH_RECORD));
  state.SetLabel(std::string(bench_cipher_name(cipher)));
}

}  // namespace

BENCHMARK(BM_HashStage)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashBare)->UseManualTime()->Unit(benchmark::kMillisecond);
// The arguments are the BenchCipher values that both cipher benchmarks cast from state.range(0).
BENCHMARK(BM_CipherStage)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CipherBare)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
