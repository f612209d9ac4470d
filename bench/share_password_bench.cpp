// The cost of a share or portal password check: one Argon2id verification at the stored
// parameters, verifications per second through the hub's gate of four, and, for scale, one BLAKE3
// key-derivation pass over the same input, the cost a guesser would otherwise pay.
#include <benchmark/benchmark.h>

#include <blake3.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "signal-server/limits/share_access.hpp"

namespace {

using namespace quarn;
using namespace quarn::hub;

constexpr const char* PASSWORD = "correct horse battery staple";

static void BM_SharePasswordVerification(benchmark::State& state) {
  const ShareSalt salt = new_share_salt();
  for (auto _ : state) {
    auto hash = share_password_hash(salt, PASSWORD);
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SharePasswordVerification)->Unit(benchmark::kMillisecond)->UseRealTime();

// `range(0)` verifications asked for at once; the gate lets four run.
static void BM_SharePasswordGate(benchmark::State& state) {
  Runtime rt(4);
  const ShareSalt salt = new_share_salt();
  const auto burst = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<Result<ShareHash>>> all;
    all.reserve(burst);
    for (std::size_t i = 0; i < burst; ++i)
      all.push_back(boost::asio::co_spawn(rt.executor(), hash_share_password(salt, PASSWORD), boost::asio::use_future));
    for (auto& f : all) benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}
BENCHMARK(BM_SharePasswordGate)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Blake3KeyDerivation(benchmark::State& state) {
  const ShareSalt salt = new_share_salt();
  std::string material(salt.begin(), salt.end());
  material += PASSWORD;
  const std::string context(SHARE_PASSWORD_CONTEXT);
  std::uint8_t out[32];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, context.c_str());
    blake3_hasher_update(&h, material.data(), material.size());
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Blake3KeyDerivation);

}  // namespace
