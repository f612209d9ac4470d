// The admin reports over 10,000 live sessions: the copy made under the live-session lock (what the
// signalling loop waits for), and the whole /admin/stats and /admin/sessions replies.
#include <benchmark/benchmark.h>

#include <string>

#include "signal-server/admin/admin.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/session.hpp"

namespace {

using namespace quarn::hub;

constexpr std::uint64_t SESSIONS = 10000;

// Sessions as a busy hub holds them: half joined with a room, route and rungs.
std::unique_ptr<HubState> busy_hub() {
  auto hub = std::make_unique<HubState>(HubConfig{}, AuthState{}, nullptr, DbHandle{}, default_budget_limits());
  for (std::uint64_t i = 0; i < SESSIONS; ++i) {
    LiveSession s;
    s.id = i + 1;
    s.connected_at = 1'700'000'000 + static_cast<std::int64_t>(i % 977);
    s.last_seen = s.connected_at + 30;
    s.ip = "198.51.100." + std::to_string(i % 250);
    s.plan = i % 3 == 0 ? "premium" : "free";
    s.country = i % 5 == 0 ? std::optional<std::string>() : std::optional<std::string>(i % 2 ? "DE" : "NZ");
    s.city = "Wellington";
    if (i % 2 == 0) {
      s.user_sub = "user-" + std::to_string(i);
      s.username = "name-" + std::to_string(i);
      s.role = i % 4 == 0 ? "sender" : "receiver";
      s.code = "word-word-word-" + std::to_string(i / 2);
      s.transport = "quic-direct";
      s.bytes = i * 1000;
      s.rungs = std::vector<quarn::RungOutcome>{{"ice", 120, ""}, {"relay", 0, "Timeout"}};
      s.app_version = "0.28.1";
      s.platform = "windows";
      s.sig_rev = 3;
      s.wire_rev = 2;
    }
    insert_live_session(*hub, std::move(s));
  }
  return hub;
}

void BM_LiveSessionCopyUnderLock(benchmark::State& state) {
  const auto hub = busy_hub();
  for (auto _ : state) benchmark::DoNotOptimize(copy_live_sessions(*hub));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(SESSIONS));
}
BENCHMARK(BM_LiveSessionCopyUnderLock)->Unit(benchmark::kMillisecond);

void BM_StatsReply(benchmark::State& state) {
  const auto hub = busy_hub();
  for (auto _ : state) benchmark::DoNotOptimize(stats_reply(*hub, snapshot_live_sessions(*hub)));
}
BENCHMARK(BM_StatsReply)->Unit(benchmark::kMillisecond);

void BM_SessionsReply(benchmark::State& state) {
  const auto hub = busy_hub();
  for (auto _ : state) benchmark::DoNotOptimize(sessions_reply(snapshot_live_sessions(*hub)));
}
BENCHMARK(BM_SessionsReply)->Unit(benchmark::kMillisecond);

}  // namespace
