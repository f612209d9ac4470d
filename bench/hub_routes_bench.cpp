// The hub's request gatekeeping: route lookup over all 80 paths, public-budget charges on a full
// 50,000-entry table (a hit, and a new key that costs a pruning pass and an eviction), and one tag
// budget check with 100 and with 10,000 live callers (above 4,096 every check scans the table).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"
#include "signal-server/limits/ratelimit.hpp"

namespace {

using namespace quarn::hub;

std::vector<std::string> concrete_paths() {
  std::vector<std::string> out;
  std::vector<std::string_view> patterns;
  for (const auto& row : hub_routes())
    if (std::find(patterns.begin(), patterns.end(), row.pattern) == patterns.end()) patterns.push_back(row.pattern);
  for (const auto pattern : patterns) {
    std::string path;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '{') {
        path += "Ab3dE";
        i = pattern.find('}', i);
      } else {
        path += pattern[i];
      }
    }
    out.push_back(path);
  }
  return out;
}

void BM_RouteLookupAll80Paths(benchmark::State& state) {
  const RouteTable table(hub_routes(), nullptr);
  const auto paths = concrete_paths();
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(table.match(p));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_RouteLookupAll80Paths);

RateKey key_of(std::uint32_t i) {
  return rate_key(IpAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i)}));
}

// Every entry spent, so no pruning pass can free one.
std::unique_ptr<BudgetTable> full_table() {
  auto limits = default_budget_limits();
  limits.fill(1);
  auto table = std::make_unique<BudgetTable>(limits);
  for (std::uint32_t i = 0; i < BUDGET_TABLE_CAP; ++i) charge_budget(*table, BudgetKind::ShareZip, key_of(i), 1);
  return table;
}

void BM_ChargeHitOnFullTable(benchmark::State& state) {
  auto table = full_table();
  std::uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(charge_budget(*table, BudgetKind::ShareZip, key_of(i++ % 1000), 1));
}
BENCHMARK(BM_ChargeHitOnFullTable);

void BM_ChargeNewKeyOnFullTable(benchmark::State& state) {
  auto table = full_table();
  std::uint32_t next = BUDGET_TABLE_CAP;
  for (auto _ : state) benchmark::DoNotOptimize(charge_budget(*table, BudgetKind::ShareZip, key_of(next++), 1));
}
BENCHMARK(BM_ChargeNewKeyOnFullTable);

// Every caller active and never refused, so each check is a lookup, a refill and a charge (plus
// the idle scan once the table is past its threshold).
void BM_TagRateLimit(benchmark::State& state) {
  const auto callers = static_cast<std::uint32_t>(state.range(0));
  TagService tags(nullptr);
  constexpr double UNLIMITED = 1e15;
  std::vector<std::string> subjects;
  for (std::uint32_t i = 0; i < callers; ++i) subjects.push_back("user-" + std::to_string(i));
  for (const auto& s : subjects) tag_rate_limit(tags, UNLIMITED, "lookup", s);
  std::uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tag_rate_limit(tags, UNLIMITED, "lookup", subjects[i++ % callers]));
  state.counters["keys"] = static_cast<double>(tags.limiter.size());
}
BENCHMARK(BM_TagRateLimit)->Arg(100)->Arg(10000);

}  // namespace
