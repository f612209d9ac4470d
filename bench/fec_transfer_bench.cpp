// FEC file throughput over loopback QUIC: a file of 4 MiB chunks and a short last one through the
// FEC sender and receiver (encoding, datagrams, decoding, chunk store), no loss and with the
// sender's drop hook thinning first sendings by a tenth. Figures are file bytes per second.

#include <benchmark/benchmark.h>

#include <chrono>

#include "agent/fec/tests/fec_transfer.hpp"

namespace {

using namespace quarn::fec_test;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CHUNK = 4ull << 20;
constexpr std::uint64_t FILE_SIZE = 16 * CHUNK + 123457;

void BM_FecFileOverLoopbackQuic(benchmark::State& state) {
  EnvGuard drop("QUARN_TEST_FEC_DROP_EVERY", state.range(0) > 0 ? std::to_string(state.range(0)).c_str() : nullptr);
  SourceFile file(FILE_SIZE, CHUNK);
  for (auto _ : state) {
    Transfer t;
    const auto start = Clock::now();
    const auto got = t.run(file);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (got != file.bytes) state.SkipWithError("file arrived damaged");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
  state.SetLabel(state.range(0) > 0 ? "drop every 10th first sending" : "no loss");
}
BENCHMARK(BM_FecFileOverLoopbackQuic)->Arg(0)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
