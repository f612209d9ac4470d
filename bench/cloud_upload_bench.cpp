// One file into hosted storage on an s3rver bucket, three ways in one run: a direct curl
// --aws-sigv4 PUT to the server (what a user could do without the hub), the multipart writer
// straight to the server (5 MiB parts, 8 in flight: the store work the hub itself does), and one
// QUIC stream to the hub's cloud endpoint (token, booking on PostgreSQL, the body streamed into
// that same writer); then the multipart routes (16 MiB parts, 8 at once, then complete) beside a
// replay of the store calls they make (each part put to staging, read back in order into the
// writer). Figures: MB/s of each, the QUIC stream as a share of the straight writer and the routes
// as a share of their replay. QUARN_BENCH_UPLOAD_BYTES sets the size (1 GiB).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "agent/speedtest/speedtest_stream.hpp"
#include "core/http_stream.hpp"
#include "core/runtime.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/auth/auth.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/cloud/detail/cloud_upload_target.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/http/listener.hpp"
#include "signal-server/state/hub_state.hpp"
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

// Goes both into the token's iss claim and into AuthConfig, so the two agree. The key set's
// address is passed separately and points at the local stub.
constexpr const char* ISSUER = "https://id.test/realms/quarn";
constexpr const char* AUDIENCE = "quarn-api";
// Bytes handed over per write or per request-body read. It is also the length of the buffer
// piece_bytes() shares out, so a substr(0, n) of it with n up to PIECE gives exactly n bytes.
constexpr std::size_t PIECE = std::size_t(1) << 20;
// through_routes asks for this size as maxPartSize, and put_parts and stage_lane cut the file by
// it. Change it here alone, so that the routes and their replay still move the same parts.
constexpr std::uint64_t ROUTE_PART = std::uint64_t(16) << 20;
// Both the number of lanes and their stride: lane 3 of 8 takes parts 3, 11, 19 and so on, so the
// lanes share out the parts without a common counter.
constexpr std::size_t PARTS_AT_ONCE = 8;

// The variable is a plain count of bytes: strtoull stops at the first character that is not a
// digit, so "4G" would mean 4. Unset gives 1073741824.
std::uint64_t bench_bytes() {
  const char* v = std::getenv("QUARN_BENCH_UPLOAD_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t(1) << 30);
}

// Blocks the calling thread until the task is done, and rethrows what it threw. Tasks may
// therefore take references to the caller's locals. Call it from outside rt's own threads, as
// waiting on one of them would take away a thread the task may need.
template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Runs `f` once and gives its wall time, or -1 when it reports failure. Callers test for > 0
// before dividing, so a failed step shows as 0 MB/s and not as a negative rate.
template <class F>
double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same pseudo-random piece over and over: the server sees incompressible bytes, the client
// spends nothing on making them.
const std::string& piece_bytes() {
  // Filled once, on first use; initialisation of a local static is thread-safe. After that it is
  // just read, so lanes on several runtime threads share it without a lock.
  static const std::string piece = [] {
    std::string p(PIECE, '\0');
    // A fixed start makes the bytes the same in each run. It must not be zero: the shift and xor
    // steps below turn zero into zero, and the piece would be all zero bytes.
    std::uint64_t x = 88172645463325252ULL;
    for (auto& c : p) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return p;
  }();
  return piece;
}

// The baseline the QUIC stream is measured against: the same bytes and piece size, with no token,
// booking or network plane in front of the store. A size of 0 skips the loop and goes on to
// finish().
asio::awaitable<Result<void>> straight_writer(s3::ObjectStore& store, std::string key, std::uint64_t size) {
  auto writer = co_await store.start_multipart(key, 8);
  if (!writer) co_return std::unexpected(writer.error());
  for (std::uint64_t sent = 0; sent < size;) {
    const auto n = std::min<std::uint64_t>(PIECE, size - sent);
    // One less than the 8 given to start_multipart, so there is room for a part that the next
    // write may fill and send. Waiting here holds the loop to the store's pace.
    auto room = co_await (*writer)->wait_in_flight(7);
    if (!room) co_return room;
    // substr makes a copy, as the shared piece has to stay intact for the next turn. That copy is
    // part of the measured time.
    auto wrote = co_await (*writer)->write(piece_bytes().substr(0, n));
    if (!wrote) co_return wrote;
    sent += n;
  }
  co_return co_await (*writer)->finish();
}

// Sends a length-prefixed JSON header, then the bare body, ends its side of the stream and
// collects the answer. A refusal by the server comes back as ordinary reply text, so the caller
// has to look into the reply for success. Holding `conn` by value keeps the connection alive while
// the coroutine is suspended.
asio::awaitable<Result<std::string>> quic_upload(std::shared_ptr<QuicConnection> conn, std::string token,
                                                 std::uint64_t size) {
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  const std::string json = fmt::format(R"({{"token":"{}","path":"bench/quic.bin","size":{}}})", token, size);
  std::string head(4, '\0');
  // The header's length in four bytes, highest first: 300 bytes of JSON give 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((json.size() >> (24 - 8 * i)) & 0xff);
  head += json;
  // Works on a view, without a copy, so `data` must stay valid until the call has been awaited;
  // both callers await it at once.
  auto send_all = [&](std::string_view data) -> asio::awaitable<bool> {
    ByteView rest(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    while (!rest.empty()) {
      // A write may take fewer bytes than offered, so the loop goes on with the rest until nothing
      // is left.
      auto n = co_await bi->send->write(rest);
      if (!n) co_return false;
      rest = rest.subspan(*n);
    }
    co_return true;
  };
  if (!co_await send_all(head)) co_return fail(ErrorKind::Other, "send the header");
  for (std::uint64_t sent = 0; sent < size;) {
    const auto n = std::min<std::uint64_t>(PIECE, size - sent);
    if (!co_await send_all(std::string_view(piece_bytes()).substr(0, n)))
      co_return fail(ErrorKind::Other, "send the body");
    sent += n;
  }
  (void)co_await bi->send->finish();
  // The reply is read after finish() has ended the sending side, and a read of 0 bytes marks its
  // end. It may arrive in several reads, hence the append.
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

// Parts [first, last) of `size`, each as one PUT of ROUTE_PART bytes (the last one shorter).
asio::awaitable<bool> put_parts(const quarn::http::StreamClient& client, std::string base, std::string auth,
                                std::uint64_t size, std::uint64_t first, std::uint64_t step) {
  // Rounded up: 40 MiB gives 3 parts, the last of 8 MiB, and 1 GiB gives 64 full ones. A size of 0
  // gives no parts, and the lane succeeds at once.
  const std::uint64_t count = (size + ROUTE_PART - 1) / ROUTE_PART;
  // Despite the range named above, a lane takes every `step`-th part starting at `first`. With
  // fewer parts than lanes, the later lanes have nothing to do and return true.
  for (std::uint64_t i = first; i < count; i += step) {
    const std::uint64_t length = std::min(ROUTE_PART, size - i * ROUTE_PART);
    // Kept on the heap because the source is called once per piece: the count has to last from
    // call to call, and copies of the callable must share it.
    auto sent = std::make_shared<std::uint64_t>(0);
    quarn::http::StreamRequest req;
    req.method = "PUT";
    req.url = base + std::to_string(i);
    req.headers = {{"Authorization", auth}, {"Content-Type", "application/octet-stream"}};
    req.source_length = length;
    // Gives up to PIECE bytes per call, and an empty string once `length` bytes have been handed
    // out. A 16 MiB part takes 16 calls that carry data.
    req.source = [sent, length]() -> asio::awaitable<Result<std::string>> {
      const auto n = std::min<std::uint64_t>(PIECE, length - *sent);
      *sent += n;
      co_return piece_bytes().substr(0, n);
    };
    auto res = co_await client.send(std::move(req));
    if (!res) co_return false;
    (void)co_await res->read_all();
    if (res->status != 200) co_return false;
  }
  co_return true;
}

// A status other than 200 becomes an error that carries the response body as its message, so
// callers need to test just the Result.
asio::awaitable<Result<std::string>> post_json(const quarn::http::StreamClient& client, std::string url, std::string auth,
                                               std::string body) {
  quarn::http::StreamRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Authorization", std::move(auth)}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto res = co_await client.send(std::move(req));
  if (!res) co_return std::unexpected(res.error());
  auto text = co_await res->read_all();
  if (!text) co_return std::unexpected(text.error());
  if (res->status != 200) co_return fail(ErrorKind::Other, *text);
  co_return *text;
}

// init, the parts PARTS_AT_ONCE at a time, complete.
bool through_routes(Runtime& rt, const quarn::http::StreamClient& client, std::uint16_t port, const std::string& auth,
                    std::uint64_t size) {
  const std::string hub = fmt::format("http://127.0.0.1:{}/storage/upload/", port);
  auto plan = run(rt, post_json(client, hub + "init", auth,
                                fmt::format(R"({{"path":"bench/routes.bin","size":{},"maxPartSize":{}}})", size, ROUTE_PART)));
  if (!plan) return false;
  // The id is cut out of the JSON by position, without a parser: the search text is 12 characters
  // long, and the 32 after it are the id. A reply that spaces the field differently is not found
  // and fails the row.
  const auto at = plan->find(R"("uploadId":")");
  if (at == std::string::npos) return false;
  const std::string id = plan->substr(at + 12, 32);
  std::vector<std::future<bool>> lanes;
  for (std::size_t lane = 0; lane < PARTS_AT_ONCE; ++lane)
    lanes.push_back(asio::co_spawn(rt.executor(), put_parts(client, hub + "part?id=" + id + "&n=", auth, size, lane, PARTS_AT_ONCE),
                                   asio::use_future));
  bool ok = true;
  // get() stands before `&& ok` on purpose: each lane is waited for even after one has failed. The
  // other way round, the remaining lanes would be skipped and could still be running after the
  // return.
  for (auto& l : lanes) ok = l.get() && ok;
  // Complete is sent once all lanes have succeeded. The caller times this whole function, so init
  // and complete count towards the routes' figure.
  return ok && run(rt, post_json(client, hub + "complete", auth, R"({"uploadId":")" + id + R"("})")).has_value();
}

// The first half of the replay. It cuts the file and spreads the parts over lanes just as
// put_parts does, but builds each part whole in memory and hands it to the store in one put.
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

// The second half: parts were staged in any order, but the writer takes bytes in sequence, so they
// are read back one by one by index. One part at a time is gathered whole before it is written.
asio::awaitable<bool> assemble_replay(s3::ObjectStore& store, std::string prefix, std::string key, std::uint64_t size) {
  const std::uint64_t count = (size + ROUTE_PART - 1) / ROUTE_PART;
  auto writer = co_await store.start_multipart(key, 8);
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
    if (!co_await (*writer)->wait_in_flight(7)) co_return false;
    if (!co_await (*writer)->write(std::move(part))) co_return false;
  }
  if (!co_await (*writer)->finish()) co_return false;
  // Comes after finish(), when the staged copies are no longer needed. The removals count in the
  // replay's time, and their results do not change its outcome.
  for (std::uint64_t i = 0; i < count; ++i) (void)co_await store.remove(prefix + std::to_string(i));
  co_return true;
}

// What the routes ask of the store, without HTTP, tokens or bookings.
bool replayed(Runtime& rt, s3::ObjectStore& store, std::uint64_t size) {
  const std::string prefix = "replay/.uploads/x/";
  std::vector<std::future<bool>> lanes;
  for (std::size_t lane = 0; lane < PARTS_AT_ONCE; ++lane)
    lanes.push_back(asio::co_spawn(rt.executor(), stage_lane(store, prefix, size, lane, PARTS_AT_ONCE), asio::use_future));
  bool ok = true;
  for (auto& l : lanes) ok = l.get() && ok;
  return ok && run(rt, assemble_replay(store, prefix, "replay/file.bin", size));
}

// Argument 0: the store is the s3rver bucket and every row runs. Argument 1: the store is a
// local folder on tmpfs, and the QUIC stream is timed beside the endpoint's own speed-test upload
// (the same plane with no store behind it).
void BM_CloudUploadPlanes(benchmark::State& state) {
  const bool on_tmpfs = state.range(0) == 1;
  const std::uint64_t size = bench_bytes();
  // The process id keeps two runs on one machine out of each other's folder.
  const std::string tmpfs_store = "/dev/shm/quarn-cloud-upload-bench-" + std::to_string(::getpid());
  testing::PostgresCluster cluster;
  testing::S3rver server("cloud");
  // Both servers are started for either argument, so the tmpfs row needs s3rver to come up too.
  if (!cluster.ok() || !server.ok()) {
    state.SkipWithError(cluster.ok() ? server.error().c_str() : cluster.error().c_str());
    return;
  }
  testing::RsaSigner key{2048};
  const std::string jwks = R"({"keys":[)" + key.jwk("k1") + "]}";
  // Answers any path with the key set. It holds `jwks` by reference, so the string is declared
  // first and outlives the stub.
  testing::HttpStub stub([&](const testing::StubRequest&) { return testing::StubResponse{200, jwks}; });
  // The kid matches the key the stub serves, and the plan matches the "max" entry in
  // QUARN_CLOUD_LIMITS below. The expiry lies in 2096, so the token outlasts any run.
  const std::string token =
      key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                fmt::format(R"({{"iss":"{}","aud":"{}","exp":4000000000,"sub":"bench","plan":"max"}})", ISSUER, AUDIENCE));
  auto auth = make_auth_state(AuthConfig{true, ISSUER, stub.base_url() + "/certs", AUDIENCE});
  if (!auth) {
    state.SkipWithError("auth state");
    return;
  }
  // Declared before the pool, the hub and the connection, so it is destroyed after them and their
  // remaining work still has an executor.
  Runtime rt(4);
  auto pool = std::make_shared<ConnectionPool>(cluster.url(), 4);
  auto hub = std::make_shared<HubState>(HubConfig{}, std::move(*auth), nullptr, DbHandle{pool}, default_budget_limits());
  std::map<std::string, std::string> env = {
      {"QUARN_CLOUD_S3_ENDPOINT", server.endpoint()},      {"QUARN_CLOUD_S3_KEY", testing::S3rver::access_key},
      {"QUARN_CLOUD_S3_SECRET", testing::S3rver::secret_key}, {"QUARN_CLOUD_S3_BUCKET", server.bucket()},
      {"QUARN_CLOUD_LIMITS", R"({"max":[0,0,0]})"},          {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}};
  if (on_tmpfs) env["QUARN_CLOUD_DIR"] = tmpfs_store;
  hub->speedtest_limits->budget_override = UINT64_MAX;
  // Copies `env`, so every setting has to be in the map before this line; a later change would not
  // reach the hub.
  EnvLookup lookup = [env](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const Console quiet{[](std::string_view) {}, [](std::string_view) {}};
  hub->cloud_store = load_cloud_config(pool, lookup, quiet);
  // cloud_db runs here once, ahead of the timed loop, so that its first-use work is not charged to
  // the first upload.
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
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement. run() blocks within the statement, which is what keeps them valid.
  auto conn = run(rt, [&]() -> asio::awaitable<Result<std::shared_ptr<QuicConnection>>> {
    auto bound = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
    if (!bound) co_return std::unexpected(bound.error());
    auto socket = make_udp_datagram_socket(rt.executor(), std::move(*bound), true);
    if (!socket) co_return std::unexpected(socket.error());
    client_ep = make_quic_endpoint_on(rt.executor(), std::move(*socket));
    auto me = make_self_signed_cert();
    // The client accepts the endpoint by the hash of its certificate, taken straight from the
    // identity made above, so no certificate authority is involved.
    auto cfg = quic_client_config(*me, identity->cert_sha256, build_crypto_provider(CipherPolicy{}));
    (*cfg)->alpn = std::string(CLOUD_QUIC_ALPN);
    co_return co_await client_ep->connect(*SocketAddress::parse("127.0.0.1", port), *cfg);
  }());
  if (!conn) {
    state.SkipWithError(conn.error().message.c_str());
    return;
  }
  // The multipart routes on loopback, served apart from the runtime the requests run on.
  Runtime served(4);
  auto listener = bind_tcp_listener("127.0.0.1:0");
  if (!listener) {
    state.SkipWithError("no listener");
    return;
  }
  // Read before the listener is moved into the serving thread, which leaves nothing here to ask.
  const std::uint16_t http_port = listener->local_addr()->port;
  // Upload rows get nullopt and so keep their own handlers; every other row is answered with 404.
  auto table = std::make_shared<const RouteTable>(hub_routes(), hub, [](const Route& row) -> std::optional<RouteHandler> {
    if (row.pattern.starts_with("/storage/upload/")) return std::nullopt;
    return [](HubRequest& req) -> asio::awaitable<void> {
      StringResponse res;
      res.result(boost::beast::http::status::not_found);
      co_await req.ex.respond(std::move(res));
    };
  });
  // The thread owns the listener and a router but refers to `served`, so it must be joined before
  // `served` goes. `mutable` is needed to move the listener out of the capture.
  std::thread serving([&served, l = std::move(*listener), router = router_for(table)]() mutable {
    (void)serve_http(served, std::move(l), router);
  });
  auto client = quarn::http::StreamClient::create();
  testing::TempDir dir("quarn-cloud-upload-bench");
  const std::string file = dir.path() + "/source.bin";
  // The source file for curl is made ahead of the timed loop, so generating random bytes is not in
  // its figure. 1 GiB gives 1024 blocks of 1 MiB.
  testing::run_command({"dd", "if=/dev/urandom", "of=" + file, "bs=1M", "count=" + std::to_string(size >> 20)}, {},
                       std::chrono::minutes(5));
  const std::string object = fmt::format("{}/{}/direct.bin", server.endpoint(), server.bucket());
  for (auto _ : state) {
    if (on_tmpfs) {
      std::string reply;
      const double quic = seconds([&] {
        auto r = run(rt, quic_upload(*conn, token, size));
        // The argument of value_or is evaluated even on success, and error() may be read just on
        // failure, hence the inner test.
        reply = r.value_or(r ? std::string() : r.error().message);
        // A stream that ran to its end can still carry a refusal, so the reply has to begin with
        // the success marker.
        return r && r->starts_with(R"({"ok":true)");
      });
      if (quic < 0) state.SkipWithError(("QUIC upload: " + reply).c_str());
      auto plane_cfg = speedtest_quic_client_config(identity->cert_sha256, CipherPolicy{});
      const SpeedtestPlane plane =
          SpeedtestQuicPlane{{SpeedtestLink{}}, *SocketAddress::parse("127.0.0.1", port), *plane_cfg};
      auto progress = std::make_shared<SpeedtestProgress>();
      auto measured = run(rt, run_speedtest_direction(4, plane, progress, true));
      const double speedtest_mbps = measured ? measured->bps / 1e6 : 0;
      const double quic_mbps = quic > 0 ? static_cast<double>(size) / 1e6 / quic : 0;
      state.counters["tmpfs_quic_stream_MBps"] = quic_mbps;
      state.counters["speedtest_upload_MBps"] = speedtest_mbps;
      state.counters["tmpfs_quic_share_of_speedtest_pct"] = speedtest_mbps > 0 ? 100 * quic_mbps / speedtest_mbps : 0;
      // Files on tmpfs occupy memory, so the uploaded object is removed with its folder as soon as
      // the row is measured.
      std::filesystem::remove_all(tmpfs_store);
      continue;
    }
    // UNSIGNED-PAYLOAD leaves the body out of the signature, so curl need not hash the file first.
    // -f turns an HTTP error into a failing exit code. Starting curl and reading the file count in
    // the time.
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
    const double routes = seconds([&] { return through_routes(rt, *client, http_port, "Bearer " + token, size); });
    const double replay = seconds([&] { return replayed(rt, *hub->cloud_store->object_store, size); });
    if (routes < 0) state.SkipWithError("multipart routes failed");
    // Decimal megabytes, though sizes are set in powers of two: 1 GiB counts as about 1073.7 MB.
    const double mb = static_cast<double>(size) / 1e6;
    state.counters["multipart_routes_MBps"] = routes > 0 ? mb / routes : 0;
    state.counters["routes_replay_MBps"] = replay > 0 ? mb / replay : 0;
    // Both steps move the same bytes, so the ratio of rates is the inverse ratio of times: a
    // replay of 8 s against routes of 10 s gives 80 percent.
    state.counters["routes_share_of_replay_pct"] = routes > 0 && replay > 0 ? 100 * replay / routes : 0;
    state.counters["direct_curl_put_MBps"] = direct > 0 ? mb / direct : 0;
    state.counters["straight_writer_MBps"] = writer > 0 ? mb / writer : 0;
    state.counters["quic_stream_MBps"] = quic > 0 ? mb / quic : 0;
    state.counters["quic_share_of_writer_pct"] = quic > 0 && writer > 0 ? 100 * writer / quic : 0;
  }
  (*conn)->close(0, {});
  endpoint->close();
  client_ep.reset();
  // Has to come before join(): serve_http holds the thread until its runtime stops, and destroying
  // a std::thread that was not joined ends the process.
  served.stop();
  serving.join();
}
// One iteration, as a single pass already moves the full size several ways. Real time is used
// because the work happens on runtime threads and in other processes, which this thread's CPU time
// would miss.
BENCHMARK(BM_CloudUploadPlanes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

