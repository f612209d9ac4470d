// BLAKE3 throughput on 4 MiB inputs, the largest chunk size a transfer uses most.
#include <benchmark/benchmark.h>

#include <blake3.h>

#include <vector>

static void BM_Blake3_4MiB(benchmark::State& state) {
  std::vector<std::uint8_t> buf(4 << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 31);
  std::uint8_t out[32];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, buf.data(), buf.size());
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Blake3_4MiB)->Unit(benchmark::kMillisecond);
