// LAN discovery beacon costs: the key derivation (200,000 PBKDF2-HMAC-SHA256 iterations, once per
// discovery run) against building and parsing one beacon (once per datagram), so the per-datagram
// path can be seen to stay cheap.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/lan/lan_beacon.hpp"

namespace {

quarn::LanBeacon sample() {
  quarn::LanBeacon b;
  b.advertises = 1;
  b.window = 58'000'000;
  b.cert_fingerprint = std::string(64, 'a');
  b.addr_list = "192.168.1.20:40123,10.0.0.5:40123,172.20.0.3:40123";
  return b;
}

void BM_LanKeyDerivation(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::lan_beacon_tag("correct-horse-battery-staple-ab"));
}
BENCHMARK(BM_LanKeyDerivation)->Unit(benchmark::kMillisecond);

void BM_LanBeaconBuild(benchmark::State& state) {
  const auto key = quarn::lan_beacon_tag("correct-horse-battery-staple-ab");
  const auto beacon = sample();
  for (auto _ : state) benchmark::DoNotOptimize(quarn::build_lan_beacon(key, beacon));
}
BENCHMARK(BM_LanBeaconBuild);

// A beacon of our room (full parse) and one of another room (refused at the tag).
void BM_LanBeaconParse(benchmark::State& state) {
  const auto key = quarn::lan_beacon_tag("correct-horse-battery-staple-ab");
  auto other = key;
  other[0] ^= 1;
  const auto wire = quarn::build_lan_beacon(state.range(0) == 0 ? key : other, sample());
  for (auto _ : state) benchmark::DoNotOptimize(quarn::parse_lan_beacon(key, wire, 58'000'000));
  state.SetLabel(state.range(0) == 0 ? "accepted" : "other room");
}
BENCHMARK(BM_LanBeaconParse)->Arg(0)->Arg(1);

}  // namespace
