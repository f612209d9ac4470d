// One file into hosted storage on an s3rver bucket, three ways in one run: a direct curl
// --aws-sigv4 PUT to the server (what a user could do without the hub), the multipart writer
// straight to the server (5 MiB parts, 8 in flight: the store work the hub itself does), and one
// QUIC stream to the hub's cloud endpoint (token, booking on PostgreSQL, the body streamed into
// that same writer). Figures: MB/s of each, and the QUIC stream as a share of the straight writer.
// QUARN_BENCH_UPLOAD_BYTES sets the size (1 GiB).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/auth.hpp"
#include "signal-server/cloud_db.hpp"
#include "signal-server/cloud_quic.hpp"
#include "signal-server/hub_state.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/udp_socket.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::hub;

constexpr const char* ISSUER = "https://id.test/realms/quarn";
constexpr const char* AUDIENCE = "quarn-api";
constexpr std::size_t PIECE = std::size_t(1) << 20;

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

asio::awaitable<Result<void>> straight_writer(s3::ObjectStore& store, std::string key, std::uint64_t size) {
  auto writer = co_await store.start_multipart(key, 8);
  if (!writer) co_return std::unexpected(writer.error());
  for (std::uint64_t sent = 0; sent < size;) {
    const auto n = std::min<std::uint64_t>(PIECE, size - sent);
    auto room = co_await (*writer)->wait_in_flight(7);
    if (!room) co_return room;
    auto wrote = co_await (*writer)->write(piece_bytes().substr(0, n));
    if (!wrote) co_return wrote;
    sent += n;
  }
  co_return co_await (*writer)->finish();
}

asio::awaitable<Result<std::string>> quic_upload(std::shared_ptr<QuicConnection> conn, std::string token,
                                                 std::uint64_t size) {
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  const std::string json = fmt::format(R"({{"token":"{}","path":"bench/quic.bin","size":{}}})", token, size);
  std::string head(4, '\0');
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((json.size() >> (24 - 8 * i)) & 0xff);
  head += json;
  auto send_all = [&](std::string_view data) -> asio::awaitable<bool> {
    ByteView rest(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    while (!rest.empty()) {
      auto n = co_await bi->send->write(rest);
      if (!n) co_return false;
      rest = rest.subspan(*n);
    }
    co_return true;
  };
  if (!co_await send_all(head)) co_return fail("send the header");
  for (std::uint64_t sent = 0; sent < size;) {
    const auto n = std::min<std::uint64_t>(PIECE, size - sent);
    if (!co_await send_all(std::string_view(piece_bytes()).substr(0, n))) co_return fail("send the body");
    sent += n;
  }
  (void)co_await bi->send->finish();
  std::string reply;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await bi->recv->read(buf);
    if (!n) co_return std::unexpected(to_error(n.error()));
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return reply;
}

void BM_CloudUploadPlanes(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  testing::PostgresCluster cluster;
  testing::S3rver server("cloud");
  if (!cluster.ok() || !server.ok()) {
    state.SkipWithError(cluster.ok() ? server.error().c_str() : cluster.error().c_str());
    return;
  }
  testing::RsaSigner key{2048};
  const std::string jwks = R"({"keys":[)" + key.jwk("k1") + "]}";
  testing::HttpStub stub([&](const testing::StubRequest&) { return testing::StubResponse{200, jwks}; });
  const std::string token =
      key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"bench","plan":"max"}})", ISSUER, AUDIENCE));
  auto auth = make_auth_state(AuthConfig{true, ISSUER, stub.base_url() + "/certs", AUDIENCE});
  if (!auth) {
    state.SkipWithError("auth state");
    return;
  }
  Runtime rt(4);
  auto pool = std::make_shared<ConnectionPool>(cluster.url(), 4);
  auto hub = std::make_shared<HubState>(HubConfig{}, std::move(*auth), nullptr, DbHandle{pool}, default_budget_limits());
  const std::map<std::string, std::string> env = {
      {"QUARN_CLOUD_S3_ENDPOINT", server.endpoint()},      {"QUARN_CLOUD_S3_KEY", testing::S3rver::access_key},
      {"QUARN_CLOUD_S3_SECRET", testing::S3rver::secret_key}, {"QUARN_CLOUD_S3_BUCKET", server.bucket()},
      {"QUARN_CLOUD_LIMITS", R"({"max":[0,0,0]})"},          {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  EnvLookup lookup = [env](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const Console quiet{[](std::string_view) {}, [](std::string_view) {}};
  hub->cloud_store = load_cloud_config(pool, lookup, quiet);
  if (!hub->cloud_store || !run(rt, cloud_db(*hub->cloud_store))) {
    state.SkipWithError("cloud storage did not start");
    return;
  }
  auto identity = make_data_plane_identity();
  auto endpoint = start_cloud_quic_endpoint(rt.executor(), *identity, hub, lookup, quiet);
  if (!endpoint) {
    state.SkipWithError("no QUIC endpoint");
    return;
  }
  const std::string& advertise = hub->cloud_quic_info.get()->advertise;
  const auto port = static_cast<std::uint16_t>(std::stoi(advertise.substr(advertise.rfind(':') + 1)));
  std::shared_ptr<QuicEndpoint> client_ep;
  auto conn = run(rt, [&]() -> asio::awaitable<Result<std::shared_ptr<QuicConnection>>> {
    auto bound = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
    if (!bound) co_return std::unexpected(bound.error());
    auto socket = make_udp_datagram_socket(rt.executor(), std::move(*bound), true);
    if (!socket) co_return std::unexpected(socket.error());
    client_ep = make_quic_endpoint_on(rt.executor(), std::move(*socket));
    auto me = make_self_signed_cert();
    auto cfg = quic_client_config(*me, identity->cert_sha256);
    (*cfg)->alpn = std::string(CLOUD_QUIC_ALPN);
    co_return co_await client_ep->connect(*SocketAddress::parse("127.0.0.1", port), *cfg);
  }());
  if (!conn) {
    state.SkipWithError(conn.error().message.c_str());
    return;
  }
  testing::TempDir dir("quarn-cloud-upload-bench");
  const std::string file = dir.path() + "/source.bin";
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  const std::string object = fmt::format("{}/{}/direct.bin", server.endpoint(), server.bucket());
  for (auto _ : state) {
    const double direct = seconds([&] {
      return testing::run_command({"curl", "-sf", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                   "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", file, object},
                                  {}, std::chrono::minutes(10))
                 .exit_code == 0;
    });
    const double writer = seconds([&] { return run(rt, straight_writer(*hub->cloud_store->object_store, "straight.bin", size)).has_value(); });
    std::string reply;
    const double quic = seconds([&] {
      auto r = run(rt, quic_upload(*conn, token, size));
      reply = r.value_or(r ? std::string() : r.error().message);
      return r && r->starts_with(R"({"ok":true)");
    });
    if (quic < 0) state.SkipWithError(("QUIC upload: " + reply).c_str());
    const double mb = static_cast<double>(size) / 1e6;
    state.counters["direct_curl_put_MBps"] = direct > 0 ? mb / direct : 0;
    state.counters["straight_writer_MBps"] = writer > 0 ? mb / writer : 0;
    state.counters["quic_stream_MBps"] = quic > 0 ? mb / quic : 0;
    state.counters["quic_share_of_writer_pct"] = quic > 0 && writer > 0 ? 100 * writer / quic : 0;
  }
  (*conn)->close(0, {});
  endpoint->close();
  client_ep.reset();
}
BENCHMARK(BM_CloudUploadPlanes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

