#pragma once
// A latency row's counters: the median and the 99th percentile of the samples, in microseconds, and
// how many there were; a row that measured nothing is skipped with that reason.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

namespace quarn::bench {

inline void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) {
    state.SkipWithError("nothing measured");
    return;
  }
  auto at = [&](double q) {
    auto nth = micros.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(micros.size() - 1));
    std::nth_element(micros.begin(), nth, micros.end());
    return *nth;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["samples"] = static_cast<double>(micros.size());
}

}  // namespace quarn::bench
