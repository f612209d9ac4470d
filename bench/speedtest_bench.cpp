// The hub's raw speed test over loopback: `down` and `up` rates for 1 and 16 streams on the TLS
// and QUIC planes, the speed-test client's own measurement of both planes (TLS with 4 streams), and
// a plain loopback TLS copy beside them (the QUIC figure to compare with is quic_loopback_bench's).
// One line per figure; nothing is asserted.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/speedtest/speedtest_stream.hpp"
#include "bench/bulk_streams.hpp"
#include "core/runtime.hpp"
#include "core/speedtest_filler.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/planes/speedtest_listener.hpp"
#include "transport/https/tcp.hpp"
#include "transport/https/tls_stream.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_identity.hpp"
#include "transport/udp_socket.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::hub;
using Clock = std::chrono::steady_clock;

// Drives a hub in this process from client coroutines and turns the bytes moved and the seconds
// taken into rates. BM_Speedtest calls tls_run or quic_run, which start one run_stream per stream;
// these add to one shared counter, and the elapsed seconds come back as the manual iteration time.
// BM_SpeedtestClient hands the same hub to the client code and takes the rate it reports.
// BM_PlainTlsCopy leaves the hub out and builds both ends itself. run_blocking joins the benchmark
// thread to the coroutines in all three.
constexpr std::uint64_t SECS = 2;

struct Hub {
  // Declared first, so it is destroyed last: the endpoint and the state are released while the
  // runtime still exists.
  Runtime rt{4};
  std::shared_ptr<HubState> state;
  DataPlaneIdentity id = *make_data_plane_identity();
  SocketAddress tcp, quic;
  std::shared_ptr<QuicEndpoint> endpoint;

  Hub() {
    Console quiet{[](std::string_view) {}, [](std::string_view) {}};
    state = build_hub_state(HubConfig{}, [](const std::string&) { return std::nullopt; }, quiet);
    // Set before either plane starts, so both serve under it from their first stream.
    state->speedtest_limits->budget_override = UINT64_MAX;
    auto sock = bind_speedtest_socket(*SocketAddress::parse("127.0.0.1", 0));
    // Port 0 lets the system choose, so the real port is read back here, before the socket is
    // moved into the server.
    tcp = *SocketAddress::parse("127.0.0.1", sock->local_addr()->port);
    speedtest_tcp_serve(rt.executor(), std::move(*sock), *speedtest_tls_context(id), state);
    // Answers a single name, with a loopback address and port 0; any other name reads as unset.
    EnvLookup env = [](const std::string& n) -> std::optional<std::string> {
      if (n == "QUARN_CLOUD_QUIC_ADDR") return "127.0.0.1:0";
      return std::nullopt;
    };
    endpoint = start_cloud_quic_endpoint(rt.executor(), id, state, env, quiet);
    const auto& adv = state->cloud_quic_info.get()->advertise;
    // Keeps only the port of the advertised address and pairs it with loopback: "host:4433" gives
    // 4433. Searching from the right also copes with a host that contains colons.
    quic = *SocketAddress::parse("127.0.0.1", static_cast<std::uint16_t>(std::stoi(adv.substr(adv.rfind(':') + 1))));
  }
  ~Hub() { endpoint->close(); }
};

// Built on the first call and shared by the cases that follow, so a run filtered to
// BM_PlainTlsCopy never starts a hub. It is destroyed at process exit.
Hub& hub() {
  static Hub h;
  return h;
}

// Blocks the calling thread until the task ends and rethrows its exception. The handler refers to
// the local promise, so this must not return earlier, and it must not be called from the thread
// that has to run the task.
template <class Task>
void run_blocking(Runtime& rt, Task task) {
  std::promise<void> done;
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  done.get_future().get();
}

// Puts a four-byte big-endian length before the JSON. {"op":"down","secs":2} has 22 characters, so
// its prefix is 00 00 00 16 in hex.
std::vector<std::uint8_t> frame(const std::string& json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// A write may take only part of the data, so the view moves on by the count accepted until it is
// empty. Returns false at the first failed write.
asio::awaitable<bool> send_all(DataStream& out, ByteView data) {
  while (!data.empty()) {
    auto n = co_await out.write(data);
    if (!n) co_return false;
    data = data.subspan(*n);
  }
  co_return true;
}

// One speed-test stream: the header, then `down` counted to its end or `up` sent for SECS
// seconds; adds the payload the hub counted to `moved`.
asio::awaitable<void> run_stream(std::unique_ptr<DataStream> send, std::unique_ptr<DataRecvStream> recv, bool down,
                                 bench::ByteCounter moved) {
  const auto header = frame(std::string(R"({"op":")") + (down ? "down" : "up") + R"(","secs":)" +
                            std::to_string(SECS) + "}");
  if (!co_await send_all(*send, header)) co_return;
  if (down) {
    std::vector<std::uint8_t> buf(1 << 20);
    bool status = false;
    for (;;) {
      auto n = co_await recv->read(buf);
      if (!n || *n == 0) break;
      // The first byte of the reply is a status byte and not payload, so it is left out once:
      // reads of 1000 and 1000 bytes add 999 and then 1000.
      moved->fetch_add(*n - (status ? 0 : 1));
      status = true;
    }
    co_return;
  }
  const auto filler = speedtest_filler();
  const auto until = Clock::now() + std::chrono::seconds(SECS);
  // The deadline is checked only between 256 KiB chunks, so the last one may end after it.
  while (Clock::now() < until) {
    if (!co_await send_all(*send, filler.subspan(0, 256 * 1024))) break;
  }
  (void)co_await send->finish();
  // With sending finished, the hub's reply is read to its end; its last eight bytes hold the count
  // to report.
  std::vector<std::uint8_t> all, buf(4096);
  for (;;) {
    auto n = co_await recv->read(buf);
    if (!n || *n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // A full reply is at least one byte followed by the eight-byte total; a shorter one adds nothing
  // to the counter.
  if (all.size() < 9) co_return;
  std::uint64_t total = 0;
  // Big-endian: 00 00 00 00 00 10 00 00 gives 1,048,576. Using the hub's count keeps out bytes
  // that were written here but never arrived.
  for (std::size_t i = all.size() - 8; i < all.size(); ++i) total = (total << 8) | all[i];
  moved->fetch_add(total);
}

// Opens a separate connection for each stream. The clock starts before the first connect, so TCP
// and TLS set-up count in the time, unlike in quic_run. A stream that fails to connect is skipped,
// and the row then shows the rate of those left.
asio::awaitable<double> tls_run(Hub& h, int streams, bool down, bench::ByteCounter moved) {
  auto ctx = *tls_pinned_client_config(h.id.cert_sha256, build_crypto_provider(CipherPolicy{}));
  const auto start = Clock::now();
  std::vector<std::future<void>> done;
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto sock = co_await connect_tcp(h.tcp, std::nullopt);
    if (!sock) continue;
    auto tls = co_await TlsStream::handshake(std::move(*sock), ctx, TlsStream::Role::Client, std::nullopt);
    if (!tls) continue;
    auto halves = make_tls_halves(*tls);
    done.push_back(asio::co_spawn(ex, run_stream(std::move(halves.send), std::move(halves.recv), down, moved),
                                  asio::use_future));
  }
  // Holds a runtime thread while the streams run, so the runtime needs at least one more to drive
  // them. wait, unlike get, does not rethrow a stream's exception.
  for (auto& f : done) f.wait();
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Carries every stream over one connection, and starts the clock only once that connection is up.
// If connecting fails it returns 0.0 with the counter untouched.
asio::awaitable<double> quic_run(Hub& h, int streams, bool down, bench::ByteCounter moved) {
  auto me = make_self_signed_cert();
  auto cfg = quic_client_config(*me, h.id.cert_sha256, build_crypto_provider(CipherPolicy{}));
  (*cfg)->alpn = std::string(CLOUD_QUIC_ALPN);
  auto csock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
  auto ep = *prepare_udp_socket(co_await asio::this_coro::executor, std::move(*csock));
  auto conn = co_await ep->connect(h.quic, *cfg);
  if (!conn) co_return 0.0;
  const auto start = Clock::now();
  std::vector<std::future<void>> done;
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto bi = co_await (*conn)->open_bi();
    if (!bi) continue;
    done.push_back(asio::co_spawn(ex, run_stream(std::move(bi->send), std::move(bi->recv), down, moved),
                                  asio::use_future));
  }
  for (auto& f : done) f.wait();
  // Read before the endpoint closes, so teardown stays out of the figure.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ep->close();
  co_return secs;
}

void BM_Speedtest(benchmark::State& state) {
  const bool quic = state.range(0) != 0;
  const bool down = state.range(1) != 0;
  const int streams = static_cast<int>(state.range(2));
  Hub& h = hub();
  Runtime clients{4};  // the clients' own threads, so the hub's are all its own
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // A new counter for each iteration, shared with the stream coroutines, which hold their own
    // reference to it.
    auto moved = std::make_shared<std::atomic<std::uint64_t>>(0);
    double seconds = 0;
    // The coroutine uses the lambda's captures, and the lambda is a temporary. It lives until the
    // end of this statement, which is long enough because run_blocking returns only after the
    // coroutine ends.
    run_blocking(clients, [&]() -> asio::awaitable<void> {
      seconds = quic ? co_await quic_run(h, streams, down, moved) : co_await tls_run(h, streams, down, moved);
    }());
    state.SetIterationTime(seconds);
    bytes += moved->load();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(std::string(quic ? "quic " : "tls ") + (down ? "down, " : "up, ") + std::to_string(streams) +
                 " stream(s)");
}
// Arguments are plane, direction and streams, eight rows in all: {0, 1, 16} is TLS, down, 16
// streams. One iteration is enough because the length of a run is set by SECS.
BENCHMARK(BM_Speedtest)
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 16}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The speed-test client measuring the hub: its reported rate (the peak windowed rate) per direction.
void BM_SpeedtestClient(benchmark::State& state) {
  const bool quic = state.range(0) != 0;
  const bool up = state.range(1) != 0;
  Hub& h = hub();
  Runtime clients{4};
  // Starts as the TLS plane and is replaced as a whole when the QUIC row is asked for.
  SpeedtestPlane plane = SpeedtestTlsPlane{h.id.cert_sha256, "quarn-cloud", {}, h.tcp, 4};
  if (quic) plane = SpeedtestQuicPlane{{SpeedtestLink{}}, h.quic, *speedtest_quic_client_config(h.id.cert_sha256, CipherPolicy{})};
  auto progress = std::make_shared<SpeedtestProgress>();
  double bps = 0;
  for (auto _ : state) {
    run_blocking(clients, [&]() -> asio::awaitable<void> {
      auto r = co_await run_speedtest_direction(SECS, plane, progress, up);
      // A failed run shows as a rate of 0 and does not stop the bench.
      bps = r ? r->bps : 0.0;
    }());
  }
  state.counters["MB/s"] = bps / 1e6;
  state.SetLabel(std::string("client ") + (quic ? "quic, 1 link" : "tls, 4 streams") + (up ? ", up" : ", down"));
}
// The second argument means `up` here but `down` in BM_Speedtest: {0, 1} is TLS up in this one.
BENCHMARK(BM_SpeedtestClient)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

// The reference: one loopback TLS connection copying 1 GiB with nothing else in the way.
void BM_PlainTlsCopy(benchmark::State& state) {
  constexpr std::uint64_t total = 1ull << 30;
  Runtime rt{4};
  for (auto _ : state) {
    double seconds = 0;
    run_blocking(rt, [&]() -> asio::awaitable<void> {
      auto server_id = make_self_signed_cert();
      auto client_id = make_self_signed_cert();
      // Each side's configuration takes the other's fingerprint, so both certificates must exist
      // before either context is built.
      auto sctx = *tls_server_config(*server_id, client_id->fingerprint, build_crypto_provider(CipherPolicy{}));
      auto cctx = *tls_client_config(*client_id, server_id->fingerprint, build_crypto_provider(CipherPolicy{}));
      auto listener = *listen_tcp_dual_stack(0);
      ::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) & ~O_NONBLOCK);  // one blocking accept
      const auto port = listener.local_address().port();
      const auto ex = co_await asio::this_coro::executor;
      auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
      // Started before the connect below. Its accept blocks one runtime thread until the client
      // arrives, leaving the others to make the connection.
      auto accept = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        const int fd = ::accept(listener.fd(), nullptr, nullptr);
        auto tls = co_await TlsStream::handshake(TcpSocket(fd), sctx, TlsStream::Role::Server, std::nullopt);
        if (!tls) co_return;
        auto halves = make_tls_halves(*tls);
        co_await bench::count_bytes(*halves.recv, got);
      }, asio::use_future);
      auto sock = co_await connect_tcp(*SocketAddress::parse("127.0.0.1", port), std::nullopt);
      auto tls = co_await TlsStream::handshake(std::move(*sock), cctx, TlsStream::Role::Client, std::string(PEER_SERVER_NAME));
      if (!tls) co_return;
      auto halves = make_tls_halves(*tls);
      // Set-up is over by now, so only the copy is timed. The clock stops when the receiver has
      // counted every byte, not when the last write returns with data still in socket buffers.
      const auto start = Clock::now();
      co_await bench::write_bytes(*halves.send, total);
      co_await bench::wait_for_bytes(got, total);
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // The accepting coroutine refers to locals of this one, so it has to end first.
      accept.wait();
    }());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.SetLabel("plain loopback TLS copy, 1 stream");
}
BENCHMARK(BM_PlainTlsCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
