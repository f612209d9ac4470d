// One file into a portal package on an s3rver bucket, with the hub program as a child of this
// bench (PostgreSQL for its records, a sign-in key set served here for the owner who makes the
// portal). In each of 3 rounds, each hub row beside the row it is measured against: a direct curl
// --aws-sigv4 PUT to the server, the multipart writer straight to the server (5 MiB parts, 8 in
// flight), PUT /storage/p/{token}/file by curl, then curl again, a replay of the store calls the
// portal's multipart routes make (each 16 MiB part put to staging 4 at once, read back in order
// into the writer) and the routes themselves (16 MiB parts, 4 in flight: the portal's cap). Then
// the same two hub rows with a 256 MiB package. Figures: the median MB/s of each row, the hub rows
// as shares of theirs, and the hub's peak resident growth over each upload for both sizes with
// the ratio of the 1 GiB growth to the 256 MiB one (1.0 when nothing is held whole).
// QUARN_BENCH_UPLOAD_BYTES sets the large size (1 GiB).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "bench/peak_rss.hpp"
#include "core/http_stream.hpp"
#include "core/runtime.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
namespace testing = quarn::testing;

constexpr const char* AUDIENCE = "quarn-api";
constexpr std::size_t PIECE = std::size_t(1) << 20;
constexpr std::uint64_t ROUTE_PART = std::uint64_t(16) << 20;
// The portal's cap on parts being received at once.
constexpr std::size_t PARTS_AT_ONCE = 4;
constexpr std::size_t WRITER_IN_FLIGHT = 8;
constexpr int ROUNDS = 3;

std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_UPLOAD_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(1) << 30);
}

template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

template <class F>
double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The same pseudo-random piece over and over: the server sees incompressible bytes, the client
// spends nothing on making them.
const std::string& piece_bytes() {
  static const std::string piece = [] {
    std::string p(PIECE, '\0');
    std::uint64_t x = 88172645463325252ULL;
    for (auto& c : p) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return p;
  }();
  return piece;
}

// The text value of `"name":"..."` in a JSON answer; empty when absent.
std::string string_field(const std::string& json, const std::string& name) {
  const std::string mark = "\"" + name + "\":\"";
  const auto at = json.find(mark);
  if (at == std::string::npos) return {};
  const auto end = json.find('"', at + mark.size());
  return end == std::string::npos ? std::string() : json.substr(at + mark.size(), end - at - mark.size());
}

// The unsigned value of `"name":123` in a JSON answer; 0 when absent.
std::uint64_t number_field(const std::string& json, const std::string& name) {
  const std::string mark = "\"" + name + "\":";
  const auto at = json.find(mark);
  return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + mark.size(), nullptr, 10);
}

asio::awaitable<Result<std::string>> post_json(const quarn::http::StreamClient& client, std::string url,
                                               std::vector<quarn::http::Header> headers, std::string body) {
  quarn::http::StreamRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  auto res = co_await client.send(std::move(req));
  if (!res) co_return std::unexpected(res.error());
  auto text = co_await res->read_all();
  if (!text) co_return std::unexpected(text.error());
  if (res->status != 200) co_return fail(ErrorKind::Other, fmt::format("{}: {}", res->status, *text));
  co_return *text;
}

asio::awaitable<Result<void>> straight_writer(s3::ObjectStore& store, std::string key, std::uint64_t size) {
  auto writer = co_await store.start_multipart(key, WRITER_IN_FLIGHT);
  if (!writer) co_return std::unexpected(writer.error());
  for (std::uint64_t sent = 0; sent < size;) {
    const auto n = std::min<std::uint64_t>(PIECE, size - sent);
    auto room = co_await (*writer)->wait_in_flight(WRITER_IN_FLIGHT - 1);
    if (!room) co_return room;
    auto wrote = co_await (*writer)->write(piece_bytes().substr(0, n));
    if (!wrote) co_return wrote;
    sent += n;
  }
  co_return co_await (*writer)->finish();
}

// Parts `first`, `first + step`, ... of `size`, each one PUT of `part_size` bytes (the last one
// shorter). A part the portal's cap turns away (the previous part's place not yet given back) goes
// again a moment later; `busy` counts those.
asio::awaitable<Result<void>> put_parts(const quarn::http::StreamClient& client, std::string base, std::uint64_t size,
                                        std::uint64_t part_size, std::uint64_t first, std::uint64_t step,
                                        std::shared_ptr<std::atomic<int>> busy) {
  const std::uint64_t count = (size + part_size - 1) / part_size;
  for (std::uint64_t i = first; i < count; i += step) {
    const std::uint64_t length = std::min(part_size, size - i * part_size);
    for (;;) {
      auto sent = std::make_shared<std::uint64_t>(0);
      quarn::http::StreamRequest req;
      req.method = "PUT";
      req.url = base + std::to_string(i);
      req.headers = {{"Content-Type", "application/octet-stream"}};
      req.source_length = length;
      req.source = [sent, length]() -> asio::awaitable<Result<std::string>> {
        const auto n = std::min<std::uint64_t>(PIECE, length - *sent);
        *sent += n;
        co_return piece_bytes().substr(0, n);
      };
      auto res = co_await client.send(std::move(req));
      if (!res) co_return std::unexpected(res.error());
      auto text = co_await res->read_all();
      if (res->status == 200) break;
      if (res->status != 429)
        co_return fail(ErrorKind::Other, fmt::format("part {}: {} {}", i, res->status, text.value_or("")));
      ++*busy;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return Result<void>{};
}

asio::awaitable<bool> stage_lane(s3::ObjectStore& store, std::string prefix, std::uint64_t size, std::uint64_t first,
                                 std::uint64_t step) {
  const std::uint64_t count = (size + ROUTE_PART - 1) / ROUTE_PART;
  for (std::uint64_t i = first; i < count; i += step) {
    const std::uint64_t length = std::min(ROUTE_PART, size - i * ROUTE_PART);
    std::string part;
    part.reserve(length);
    while (part.size() < length) part += piece_bytes().substr(0, std::min<std::uint64_t>(PIECE, length - part.size()));
    if (!co_await store.put(prefix + std::to_string(i), std::move(part))) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> assemble_replay(s3::ObjectStore& store, std::string prefix, std::string key, std::uint64_t size) {
  const std::uint64_t count = (size + ROUTE_PART - 1) / ROUTE_PART;
  auto writer = co_await store.start_multipart(key, WRITER_IN_FLIGHT);
  if (!writer) co_return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto body = co_await store.get(prefix + std::to_string(i), std::nullopt);
    if (!body) co_return false;
    std::string part;
    for (;;) {
      auto piece = co_await (*body)->next();
      if (!piece) co_return false;
      if (piece->empty()) break;
      part += *piece;
    }
    if (!co_await (*writer)->wait_in_flight(WRITER_IN_FLIGHT - 1)) co_return false;
    if (!co_await (*writer)->write(std::move(part))) co_return false;
  }
  if (!co_await (*writer)->finish()) co_return false;
  for (std::uint64_t i = 0; i < count; ++i) (void)co_await store.remove(prefix + std::to_string(i));
  co_return true;
}

// Every object of the bucket removed, so the rounds do not fill the disk s3rver keeps them on.
asio::awaitable<bool> empty_bucket(s3::ObjectStore& store) {
  auto pages = store.list_all("");
  for (;;) {
    auto page = co_await pages->next();
    if (!page) co_return false;
    if (!*page) co_return true;
    for (const auto& o : **page) (void)co_await store.remove(o.key);
  }
}

// The child's peak resident growth while `f` runs, from its resident size before; -1 when `f`
// failed.
template <class F>
double child_growth_mib(pid_t pid, F f) {
  const std::string id = std::to_string(pid);
  bench::reset_peak_rss(id);
  const double before = bench::status_mib("VmRSS:", id);
  if (!f()) return -1;
  return bench::status_mib("VmHWM:", id) - before;
}

// Each upload on connections of its own: an idle pooled connection the server has meanwhile
// closed would fail the upload's first request, which is not sent again.
struct PortalHub {
  Runtime& rt;
  std::string base;  // http://127.0.0.1:PORT/storage/p/TOKEN
  quarn::http::StreamClient client = *quarn::http::StreamClient::create();
  std::string error;  // the last failure's answer
  std::uint64_t parts_seen = 0;  // the part size of the last multipart upload

  struct Package {
    std::string id;
    std::string grant;
  };

  // A package declaring one file of `size` at "f.bin", on fresh connections.
  std::optional<Package> package(std::uint64_t size) {
    client = *quarn::http::StreamClient::create();
    auto made =
        run(rt, post_json(client, base + "/package", {},
                          fmt::format(R"({{"senderName":"Bench","files":[{{"path":"f.bin","size":{}}}]}})", size)));
    if (!made) {
      error = made.error().message;
      return std::nullopt;
    }
    return Package{string_field(*made, "packageId"), string_field(*made, "grant")};
  }

  bool complete_package(const Package& p) {
    auto done =
        run(rt, post_json(client, base + "/package/" + p.id + "/complete", {}, R"({"grant":")" + p.grant + R"("})"));
    return done ? true : failed(done.error().message);
  }

  // The whole file in one PUT by curl, then the package completed.
  bool single_put(const std::string& file, std::uint64_t size) {
    auto p = package(size);
    if (!p) return false;
    const auto r =
        testing::run_command({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                              "-T", file, fmt::format("{}/file?pkg={}&grant={}&path=f.bin", base, p->id, p->grant)},
                             {}, std::chrono::minutes(20));
    if (r.exit_code != 0) return failed(r.output);
    return complete_package(*p);
  }

  // init, the parts PARTS_AT_ONCE at a time, the upload's completion and the package's.
  bool multipart(std::uint64_t size, std::atomic<int>& busy_total) {
    auto p = package(size);
    if (!p) return false;
    auto plan =
        run(rt, post_json(client, base + "/upload/init", {},
                          fmt::format(R"({{"pkg":"{}","grant":"{}","path":"f.bin","size":{},"maxPartSize":{}}})", p->id,
                                      p->grant, size, ROUTE_PART)));
    if (!plan) return failed(plan.error().message);
    const std::string id = string_field(*plan, "uploadId");
    // The hub may choose parts smaller than asked for a small file.
    const std::uint64_t part_size = number_field(*plan, "partSize");
    if (id.empty() || part_size == 0) return failed("init: " + *plan);
    parts_seen = part_size;
    auto busy = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<Result<void>>> lanes;
    const std::string parts = fmt::format("{}/upload/part?pkg={}&grant={}&id={}&n=", base, p->id, p->grant, id);
    for (std::size_t lane = 0; lane < PARTS_AT_ONCE; ++lane)
      lanes.push_back(asio::co_spawn(
          rt.executor(), put_parts(client, parts, size, part_size, lane, PARTS_AT_ONCE, busy), asio::use_future));
    std::string part_error;
    for (auto& l : lanes)
      if (auto sent = l.get(); !sent) part_error = sent.error().message;
    busy_total += *busy;
    if (!part_error.empty()) return failed(part_error);
    auto done = run(rt, post_json(client, base + "/upload/complete", {},
                                  fmt::format(R"({{"pkg":"{}","grant":"{}","uploadId":"{}"}})", p->id, p->grant, id)));
    if (!done) return failed(done.error().message);
    return complete_package(*p);
  }

  bool failed(std::string why) {
    error = std::move(why);
    return false;
  }
};

void BM_PortalUploadAgainstS3rver(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  const std::uint64_t small = std::min<std::uint64_t>(size, std::uint64_t(256) << 20);
  testing::PostgresCluster pg;
  testing::S3rver s3("portal");
  testing::RsaSigner key{2048};
  const std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  testing::HttpStub jwks([&](const testing::StubRequest&) { return testing::StubResponse{200, key_set}; });
  if (!pg.ok() || !s3.ok() || !jwks.ok()) {
    state.SkipWithError(("a server did not start: " + pg.error() + s3.error()).c_str());
    return;
  }
  const std::string issuer = jwks.base_url() + "/realms/q";
  // Every request comes from loopback: no cap per address, and the public budgets off.
  hub::testing::HubChild hub(
      {"-addr", "127.0.0.1:0", "-max-conns-per-ip", "0"},
      {{"QUARN_PG", pg.url()},
       {"QUARN_CLOUD_S3_ENDPOINT", s3.endpoint()},
       {"QUARN_CLOUD_S3_KEY", testing::S3rver::access_key},
       {"QUARN_CLOUD_S3_SECRET", testing::S3rver::secret_key},
       {"QUARN_CLOUD_S3_BUCKET", s3.bucket()},
       {"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})"},
       {"QUARN_RATE_PORTAL_PACKAGE", "0"},
       {"QUARN_RATE_PORTAL_UPLOAD_BYTES", "0"},
       {"QUARN_REQUIRE_AUTH", "on"},
       {"QUARN_OIDC_ISSUER", issuer},
       {"QUARN_OIDC_JWKS", jwks.base_url() + "/certs"},
       {"QUARN_OIDC_AUDIENCE", AUDIENCE}});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  if (!port) {
    state.SkipWithError("the hub did not start");
    return;
  }
  const std::string token = key.token(
      R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
      fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"bench","plan":"premium"}})", issuer, AUDIENCE));
  Runtime rt(4);
  s3::Profile profile;
  profile.endpoint = s3.endpoint();
  profile.allow_http = true;
  profile.path_style = true;
  profile.bucket = s3.bucket();
  profile.access_key = testing::S3rver::access_key;
  // A store on fresh connections for each row, as the hub rows have.
  auto fresh_store = [&] {
    return s3::open_s3_store(profile, *quarn::http::StreamClient::create(), testing::S3rver::secret_key);
  };

  const std::string hub_url = fmt::format("http://127.0.0.1:{}", *port);
  PortalHub on_hub{rt, hub_url};
  auto portal = run(rt, post_json(on_hub.client, hub_url + "/storage/portals", {{"Authorization", "Bearer " + token}},
                                  R"({"name":"Bench","requireEmail":false})"));
  if (!portal) {
    state.SkipWithError(("portal creation: " + portal.error().message).c_str());
    return;
  }
  on_hub.base = hub_url + "/storage/p/" + string_field(*portal, "token");

  testing::TempDir dir("quarn-portal-upload-bench");
  const std::string file = dir.path() + "/source.bin";
  const std::string small_file = dir.path() + "/small.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  testing::run_command({"dd", "if=" + file, "of=" + small_file, "bs=1M", "count=" + std::to_string(small >> 20)}, {},
                       std::chrono::minutes(5));
  const std::string object = fmt::format("{}/{}/direct.bin", s3.endpoint(), s3.bucket());
  auto direct_put = [&] {
    return testing::run_command({"curl", "-sf", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                 "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", file, object},
                                {}, std::chrono::minutes(10))
               .exit_code == 0;
  };
  auto replayed = [&] {
    const std::string prefix = "replay/.uploads/x/";
    auto store = fresh_store();
    std::vector<std::future<bool>> lanes;
    for (std::size_t lane = 0; lane < PARTS_AT_ONCE; ++lane)
      lanes.push_back(
          asio::co_spawn(rt.executor(), stage_lane(*store, prefix, size, lane, PARTS_AT_ONCE), asio::use_future));
    bool ok = true;
    for (auto& l : lanes) ok = l.get() && ok;
    return ok && run(rt, assemble_replay(*store, prefix, "replay/file.bin", size));
  };

  std::map<std::string, std::vector<double>> mbps, growth;
  std::atomic<int> busy{0};
  const double mb = static_cast<double>(size) / 1e6;
  auto rate = [&](const std::string& row, double s) {
    if (s < 0) state.SkipWithError((row + " failed: " + on_hub.error).c_str());
    mbps[row].push_back(s > 0 ? mb / s : 0);
  };
  // Timed, with the hub's peak growth over it.
  auto hub_row = [&](const std::string& row, std::uint64_t bytes, auto f) {
    double s = -1;
    const double g = child_growth_mib(hub.pid(), [&] { return (s = seconds(f)) > 0; });
    if (g < 0) {
      // The hub's own account of it, its last lines.
      const std::string log = hub.wait_for_err("", std::chrono::seconds(0));
      const std::string tail = log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
      state.SkipWithError((row + " failed: " + on_hub.error + "\nthe hub: " + tail).c_str());
    }
    if (bytes == size) mbps[row].push_back(s > 0 ? mb / s : 0);
    growth[row].push_back(g);
  };
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      rate("direct_curl_put", seconds(direct_put));
      rate("straight_writer", seconds([&] {
             auto wrote = run(rt, straight_writer(*fresh_store(), "straight.bin", size));
             return wrote ? true : on_hub.failed(wrote.error().message);
           }));
      hub_row("portal_put", size, [&] { return on_hub.single_put(file, size); });
      rate("direct_curl_put", seconds(direct_put));
      rate("staged_replay", seconds(replayed));
      hub_row("portal_routes", size, [&] { return on_hub.multipart(size, busy); });
      hub_row("portal_put_small", small, [&] { return on_hub.single_put(small_file, small); });
      hub_row("portal_routes_small", small, [&] { return on_hub.multipart(small, busy); });
      if (!run(rt, empty_bucket(*fresh_store()))) state.SkipWithError("the bucket could not be emptied");
    }
    const double writer = median(mbps["straight_writer"]);
    const double replay = median(mbps["staged_replay"]);
    for (const auto& [row, v] : mbps) state.counters[row + "_MBps"] = median(v);
    state.counters["portal_put_share_of_writer_pct"] = writer > 0 ? 100 * median(mbps["portal_put"]) / writer : 0;
    state.counters["portal_routes_share_of_replay_pct"] = replay > 0 ? 100 * median(mbps["portal_routes"]) / replay : 0;
    for (const auto& [row, v] : growth) state.counters[row + "_hub_growth_MiB"] = median(v);
    const double put_small = median(growth["portal_put_small"]);
    const double routes_small = median(growth["portal_routes_small"]);
    state.counters["put_growth_large_over_small"] = put_small > 0 ? median(growth["portal_put"]) / put_small : 0;
    state.counters["routes_growth_large_over_small"] =
        routes_small > 0 ? median(growth["portal_routes"]) / routes_small : 0;
    state.counters["parts_turned_away_busy"] = busy.load();
    state.counters["route_part_MiB"] = static_cast<double>(on_hub.parts_seen >> 20);
    state.counters["large_MiB"] = static_cast<double>(size >> 20);
    state.counters["small_MiB"] = static_cast<double>(small >> 20);
  }
  rt.stop();
}
BENCHMARK(BM_PortalUploadAgainstS3rver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
