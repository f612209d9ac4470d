// Cost of the BBRv3-style controller's per-packet calls: on_sent and on_ack, each measured on a
// controller that has already seen 1 thousand and 1 million packets (the figures should match:
// both calls are constant time), plus a whole round (10 sends, 10 acknowledgements, round end).
#include <benchmark/benchmark.h>

#include <chrono>

#include "transport/cc/bbr3.hpp"

namespace {

using namespace quarn::cc;
using namespace std::chrono_literals;

// A controller that has run `packets` sends and acknowledgements 10 us apart, rounds of 10.
struct Warm {
  Bbr3Controller c{Instant{} + 1h, 1200};
  Instant now = Instant{} + 1h;
  std::uint64_t pn = 0;
  RttEstimate rtt{20ms, 20ms, 20ms};

  explicit Warm(std::int64_t packets) {
    for (std::int64_t i = 0; i < packets; ++i) step();
  }
  void step() {
    now += 10us;
    c.on_sent(now, 1200, ++pn);
    c.on_ack(now, now - 20ms, 1200, false, rtt);
    if (pn % 10 == 0) c.on_end_acks(now, 12'000, false, pn);
  }
};

void BM_Bbr3OnSent(benchmark::State& state) {
  Warm w(state.range(0));
  for (auto _ : state) {
    w.now += 10us;
    w.c.on_sent(w.now, 1200, ++w.pn);
    benchmark::DoNotOptimize(w.c);
  }
  state.SetLabel(std::to_string(state.range(0)) + " packets before");
}
BENCHMARK(BM_Bbr3OnSent)->Arg(1'000)->Arg(1'000'000);

void BM_Bbr3OnAck(benchmark::State& state) {
  Warm w(state.range(0));
  for (auto _ : state) {
    w.now += 10us;
    w.c.on_ack(w.now, w.now - 20ms, 1200, false, w.rtt);
    benchmark::DoNotOptimize(w.c);
  }
  state.SetLabel(std::to_string(state.range(0)) + " packets before");
}
BENCHMARK(BM_Bbr3OnAck)->Arg(1'000)->Arg(1'000'000);

void BM_Bbr3Round(benchmark::State& state) {
  Warm w(1'000);
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) w.step();
    benchmark::DoNotOptimize(w.c.window());
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_Bbr3Round);

}  // namespace
