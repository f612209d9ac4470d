// Cloud accounting: reservation-and-refund pairs per second from 16 tasks on one account (they queue
// on the account's usage row) and on 16 accounts (they should scale as bare round trips do), beside
// bare "SELECT 1" round trips on the same pool of 16 (a throw-away PostgreSQL cluster).
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "tests/support/postgres.hpp"

namespace {

using namespace quarn::hub;
namespace asio = boost::asio;

constexpr int TASKS = 16;
constexpr int PAIRS_PER_TASK = 50;

struct Bench {
  quarn::testing::PostgresCluster cluster;
  quarn::Runtime rt{4};
  std::shared_ptr<CloudConfig> config = std::make_shared<CloudConfig>();

  bool ready(benchmark::State& state) {
    if (!cluster.ok()) {
      state.SkipWithError(cluster.error().c_str());
      return false;
    }
    config->db = std::make_shared<ConnectionPool>(cluster.url(), TASKS);
    auto tables = asio::co_spawn(rt.executor(), cloud_db(*config), asio::use_future).get();
    if (!tables) {
      state.SkipWithError("cloud tables");
      return false;
    }
    return true;
  }

  // Runs `task(i)` for every task index at once and waits for all.
  template <class F>
  void all(F task) {
    std::vector<std::future<void>> running;
    for (int i = 0; i < TASKS; ++i) running.push_back(asio::co_spawn(rt.executor(), task(i), asio::use_future));
    for (auto& r : running) r.get();
  }
};

asio::awaitable<void> pairs(std::shared_ptr<CloudConfig> config, std::string sub) {
  for (int i = 0; i < PAIRS_PER_TASK; ++i) {
    (void)co_await reserve_upload_quota(*config, sub, Plan::Basic, {}, "2031-07", 1000);
    co_await refund_upload_usage(*config, sub, "2031-07", 1000, 400);
  }
}

void run_pairs(benchmark::State& state, bool one_account) {
  Bench b;
  if (!b.ready(state)) return;
  for (auto _ : state)
    b.all([&](int i) { return pairs(b.config, one_account ? "one" : "account" + std::to_string(i)); });
  state.SetItemsProcessed(state.iterations() * TASKS * PAIRS_PER_TASK);
}

void BM_ReserveRefundPairsOneAccount(benchmark::State& state) { run_pairs(state, true); }
void BM_ReserveRefundPairsSixteenAccounts(benchmark::State& state) { run_pairs(state, false); }

asio::awaitable<void> round_trips(std::shared_ptr<ConnectionPool> pool) {
  for (int i = 0; i < 2 * PAIRS_PER_TASK; ++i) {
    auto one = [pool]() -> quarn::Result<void> {
      auto lease = pool->acquire();
      if (!lease) return std::unexpected(lease.error());
      pqxx::nontransaction tx(**lease);
      tx.exec("SELECT 1");
      return {};
    };
    (void)co_await quarn::spawn_blocking(std::move(one));
  }
}

// Two per pair: a pair is two round trips' worth of waiting at the least.
void BM_BareSelectOneRoundTrips(benchmark::State& state) {
  Bench b;
  if (!b.ready(state)) return;
  for (auto _ : state) b.all([&](int) { return round_trips(b.config->db); });
  state.SetItemsProcessed(state.iterations() * TASKS * 2 * PAIRS_PER_TASK);
}

BENCHMARK(BM_ReserveRefundPairsOneAccount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReserveRefundPairsSixteenAccounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSelectOneRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
