// What the hub holds per upload when many run at once. The hub program runs as a child of this
// bench (PostgreSQL for its records, a sign-in key set served here, QUIC on) over a store that
// keeps nothing and holds each part 20 ms, so parts pile up in the hub as they would before a slow
// store. QUARN_BENCH_UPLOADS uploads (100) go at once as PUT /storage/file (one curl each), then
// at most 60 over the QUIC plane (a connection each: the plane admits 64 from one address), with
// bodies of 32 MiB and then 256 MiB.
// Figures: the hub's peak resident growth per upload for each way and size, beside the bound of
// what one upload may hold (the read in hand, the 5 MiB part being gathered, 8 parts of 5 MiB in
// flight), and the 256 MiB growth over the 32 MiB one (1.0 when nothing is held whole).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/discard_s3.hpp"
#include "bench/peak_rss.hpp"
#include "cloud/client.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/upload.hpp"
#include "core/runtime.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace quarn;
namespace testing = quarn::testing;

constexpr double MIB = 1024.0 * 1024.0;
constexpr const char* AUDIENCE = "quarn-api";
// One upload's share: a direct body's read chunk (a QUIC stream's read is 1 MiB), the part being
// gathered, and the parts in flight.
constexpr double PUT_BOUND_MIB = 0.25 + 5 + 8 * 5;
constexpr double QUIC_BOUND_MIB = 1 + 5 + 8 * 5;

std::size_t bench_uploads() {
  const char* v = std::getenv("QUARN_BENCH_UPLOADS");
  return v ? std::strtoull(v, nullptr, 10) : 100;
}

// The child's peak resident growth while `f` runs, from its resident size before.
template <class F>
double peak_growth_mib(pid_t pid, F f) {
  const std::string id = std::to_string(pid);
  bench::reset_peak_rss(id);
  const double before = bench::status_mib("VmRSS:", id);
  const bool ok = f();
  return ok ? bench::status_mib("VmHWM:", id) - before : -1;
}

boost::asio::awaitable<Result<std::string>> given_token(std::string token) { co_return token; }

void BM_HubMemoryPerUploadWithManyAtOnce(benchmark::State& state) {
  const std::size_t uploads = bench_uploads();
  // Each QUIC upload is a connection of its own, and the plane admits 64 from one address.
  const std::size_t quic_uploads = std::min<std::size_t>(uploads, 60);
  testing::PostgresCluster pg;
  bench::DiscardS3 store(std::chrono::milliseconds(20));
  testing::RsaSigner key{2048};
  const std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  testing::HttpStub jwks([&](const testing::StubRequest&) { return testing::StubResponse{200, key_set}; });
  if (!pg.ok() || !jwks.ok()) {
    state.SkipWithError(("a server did not start: " + pg.error()).c_str());
    return;
  }
  const std::string issuer = jwks.base_url() + "/realms/q";
  // Every upload comes from loopback: no cap per address.
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0", "-max-conns-per-ip", "0"},
                             {{"QUARN_PG", pg.url()},
                              {"QUARN_CLOUD_S3_ENDPOINT", store.endpoint()},
                              {"QUARN_CLOUD_S3_KEY", "bench"},
                              {"QUARN_CLOUD_S3_SECRET", "bench-secret"},
                              {"QUARN_CLOUD_S3_BUCKET", "bench"},
                              {"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})"},
                              {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                              {"QUARN_REQUIRE_AUTH", "on"},
                              {"QUARN_OIDC_ISSUER", issuer},
                              {"QUARN_OIDC_JWKS", jwks.base_url() + "/certs"},
                              {"QUARN_OIDC_AUDIENCE", AUDIENCE}});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  if (!port) {
    state.SkipWithError("the hub did not start");
    return;
  }
  const std::string token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"bench","plan":"premium"}})",
                                                  issuer, AUDIENCE));
  testing::TempDir dir("quarn-upload-memory-bench");
  testing::ScopedEnv config("QUARN_CONFIG_ROOT", dir.path() + "/config");
  cloud::CloudClient client;
  client.base_url = fmt::format("http://127.0.0.1:{}/storage", *port);
  client.http = cloud::build_lane_client(cloud::CloudHttpMode::Http1);
  client.token = [token]() { return given_token(token); };
  Runtime rt(4);

  auto put_all = [&](const std::string& source) {
    std::vector<std::thread> curls;
    std::atomic<std::size_t> failed{0};
    std::mutex mu;
    for (std::size_t i = 0; i < uploads; ++i)
      curls.emplace_back([&, i] {
        const auto r = testing::run_command({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
                                             "-T", source,
                                             fmt::format("http://127.0.0.1:{}/storage/file?path=put/{}.bin", *port, i)},
                                            {}, std::chrono::minutes(20));
        if (r.exit_code != 0 && failed++ == 0) {
          std::lock_guard lock(mu);
          fmt::print(stderr, "an upload failed ({}): {}\n", r.exit_code, r.output);
        }
      });
    for (auto& t : curls) t.join();
    return failed == 0;
  };
  auto quic_all = [&](const std::string& source, std::uint64_t size) {
    std::vector<std::future<bool>> sent;
    for (std::size_t i = 0; i < quic_uploads; ++i) {
      auto src = cloud::file_upload_source(source);
      if (!src) return false;
      sent.push_back(boost::asio::co_spawn(
          rt.executor(),
          [](cloud::CloudClient c, cloud::UploadSource s, std::string remote, std::uint64_t n) -> boost::asio::awaitable<bool> {
            auto r = co_await cloud::quic_upload(std::move(c), std::move(s), std::move(remote), n);
            co_return r && *r == cloud::QuicUploadOutcome::Done;
          }(client, std::move(*src), fmt::format("quic/{}.bin", i), size),
          boost::asio::use_future));
    }
    bool ok = true;
    for (auto& f : sent) ok = f.get() && ok;
    return ok;
  };

  for (auto _ : state) {
    std::map<std::string, double> growth;
    for (const std::uint64_t size : {std::uint64_t(32) << 20, std::uint64_t(256) << 20}) {
      const std::string source = dir.path() + "/source.bin";
      testing::run_command({"dd", "if=/dev/urandom", "of=" + source, "bs=1M", "count=" + std::to_string(size >> 20)},
                           {}, std::chrono::minutes(5));
      const std::string tag = fmt::format("{}MiB", size >> 20);
      growth["put_" + tag] = peak_growth_mib(hub.pid(), [&] { return put_all(source); }) / static_cast<double>(uploads);
      growth["quic_" + tag] =
          peak_growth_mib(hub.pid(), [&] { return quic_all(source, size); }) / static_cast<double>(quic_uploads);
    }
    for (const auto& [name, mib] : growth) {
      if (mib < 0) state.SkipWithError(("uploads failed: " + name).c_str());
      state.counters[name + "_growth_per_upload_MiB"] = mib;
    }
    state.counters["put_bound_MiB"] = PUT_BOUND_MIB;
    state.counters["quic_bound_MiB"] = QUIC_BOUND_MIB;
    state.counters["put_256_over_32"] = growth["put_32MiB"] > 0 ? growth["put_256MiB"] / growth["put_32MiB"] : 0;
    state.counters["quic_256_over_32"] = growth["quic_32MiB"] > 0 ? growth["quic_256MiB"] / growth["quic_32MiB"] : 0;
    state.counters["uploads"] = static_cast<double>(uploads);
    state.counters["quic_uploads"] = static_cast<double>(quic_uploads);
    state.counters["store_GiB_discarded"] = static_cast<double>(store.bytes_discarded()) / (MIB * 1024);
  }
  rt.stop();
}
BENCHMARK(BM_HubMemoryPerUploadWithManyAtOnce)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
