// A stored folder leaving the hub as a zip archive beside the same folder zipped by `zip -0`: the
// hub (in this process, its real route table, PostgreSQL and the local-folder store) answering
// GET /storage/zip to curl, which discards the body, and `zip -0 -r -q -` of the same files into a
// discarding pipe. The archive is built while it is sent, so its rate should at least match zip's
// and this process's memory should grow by the same few MiB (the entry list, the 256 KiB buffer and
// up to 8 queued chunks) whatever the folder's size. Figures: MB/s of each, the hub's share of
// zip's rate, and the growth of this process's peak resident size during each hub download, for a
// 256 MiB and a QUARN_BENCH_ZIP_BYTES (1 GiB) folder.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/peak_rss.hpp"
#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/http/listener.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace quarn;
namespace testing = quarn::testing;

constexpr const char* ISSUER = "https://id.test/realms/quarn";
constexpr std::uint64_t FILE_BYTES = std::uint64_t(64) << 20;

std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_ZIP_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(1) << 30);
}

using quarn::bench::timed;
using quarn::bench::Timed;

// Files of 64 MiB (the last one shorter) straight into the store's folder.
void fill_folder(const std::string& dir, std::uint64_t bytes) {
  std::filesystem::create_directories(dir);
  for (std::uint64_t at = 0, i = 0; at < bytes; at += FILE_BYTES, ++i) {
    const std::uint64_t n = std::min(FILE_BYTES, bytes - at);
    testing::run_command({"dd", "if=/dev/urandom", "of=" + dir + "/part" + std::to_string(i) + ".bin", "bs=1M",
                          "count=" + std::to_string(n >> 20)},
                         {}, std::chrono::minutes(5));
  }
}

void BM_ZipArchiveThroughTheHubBesideZip(benchmark::State& state) {
  testing::PostgresCluster pg;
  testing::RsaSigner key{2048};
  const std::string jwks = R"({"keys":[)" + key.jwk("k1") + "]}";
  testing::HttpStub idp([&](const testing::StubRequest&) { return testing::StubResponse{200, jwks}; });
  if (!pg.ok() || !idp.ok()) {
    state.SkipWithError(("a server did not start: " + pg.error()).c_str());
    return;
  }
  if (!testing::have_program("zip")) {
    state.SkipWithError("zip is not installed");
    return;
  }
  testing::TempDir dir("quarn-zip-bench");
  const std::map<std::string, std::string> env = {
      {"QUARN_REQUIRE_AUTH", "1"},
      {"QUARN_OIDC_ISSUER", ISSUER},
      {"QUARN_OIDC_JWKS", idp.base_url() + "/certs"},
      {"QUARN_OIDC_AUDIENCE", "quarn-api"},
      {"QUARN_CLOUD_DIR", dir.path()},
      {"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})"},
  };
  const hub::EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  hub::HubConfig config;
  config.pg_url = pg.url();
  Runtime rt(4);
  auto router = hub::run(std::move(config), rt, lookup, hub::Console{[](std::string_view) {}, [](std::string_view) {}});
  auto listener = hub::bind_tcp_listener("127.0.0.1:0");
  if (!router || !listener) {
    state.SkipWithError("the hub did not start");
    return;
  }
  const std::uint16_t port = listener->local_addr()->port;
  std::thread server([&rt, l = std::move(*listener), router]() mutable { (void)hub::serve_http(rt, std::move(l), router); });
  const std::string token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                      fmt::format(R"({{"iss":"{}","aud":"quarn-api","exp":4000000000,"sub":"bench",)"
                                                  R"("plan":"premium"}})",
                                                  ISSUER));
  const std::string auth = "Authorization: Bearer " + token;
  const std::string root = dir.path() + "/" + hub::storage_root("bench");
  const std::vector<std::pair<std::string, std::uint64_t>> folders = {{"f256m", std::uint64_t(256) << 20},
                                                                     {"flarge", bench_bytes()}};
  for (const auto& [name, bytes] : folders) fill_folder(root + "/" + name, bytes);

  for (auto _ : state) {
    for (const auto& [name, bytes] : folders) {
      const Timed zip = timed(bytes, [&] {
        return testing::run_command({"sh", "-c", "cd \"$0\" && zip -0 -r -q - . | cat > /dev/null", root + "/" + name},
                                    {}, std::chrono::minutes(20))
                   .exit_code == 0;
      });
      const Timed hub = timed(bytes, [&] {
        return testing::run_command({"curl", "-s", "-f", "-H", auth, "-o", "/dev/null",
                                     fmt::format("http://127.0.0.1:{}/storage/zip?path={}", port, name)},
                                    {}, std::chrono::minutes(20))
                   .exit_code == 0;
      });
      const std::string tag = name == "f256m" ? "256MiB" : fmt::format("{}MiB", bytes >> 20);
      state.counters[tag + "_zip_MBps"] = zip.mbps;
      state.counters[tag + "_hub_MBps"] = hub.mbps;
      state.counters[tag + "_hub_share_of_zip"] = zip.mbps > 0 ? hub.mbps / zip.mbps : 0;
      state.counters[tag + "_hub_peak_rss_growth_MiB"] = hub.rss_growth_mib;
    }
  }
  rt.stop();
  server.join();
}
BENCHMARK(BM_ZipArchiveThroughTheHubBesideZip)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
