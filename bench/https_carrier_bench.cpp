// The TLS-over-TCP carrier on loopback: bulk throughput with 1, 4 and 8 streams, straight to the
// listener and through the hub's TCP relay (unthrottled), to set against the QUIC figures of
// quic_loopback_bench; and the cost of opening a stream from the warm pool against a fresh dial
// (the pooled open should cost about one preamble write).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bulk_streams.hpp"
#include "core/runtime.hpp"
#include "signal-server/signalling/relay_tcp.hpp"
#include "transport/https/https_conn.hpp"
#include "transport/https/listener.hpp"
#include "transport/tls_identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using Clock = std::chrono::steady_clock;

// Runs both ends of a carrier connection in one process and times work on it from inside a
// coroutine. Every iteration builds a new Runtime, connect_pair joins a dialer and a listener on
// it, and block_on holds the benchmark thread until the timed coroutine hands back its seconds.
// Those seconds are reported as manual time, so certificates, handshakes and teardown stay out of
// the figures. The bulk benchmark moves this many bytes in total, shared among its streams.
constexpr std::uint64_t TOTAL = 1ull << 30;

// Blocks the calling thread, so call it from outside the runtime's workers. The handler may refer
// to the local promise because the function does not return before the result is set; an exception
// in the task is rethrown here.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return done.get_future().get();
}

struct Pair {
  std::shared_ptr<HttpsConn> dialer;
  std::shared_ptr<HttpsConn> listener;
};

// A listener (accept loop, or parked at `relay`) and a dialer connected to it.
Pair connect_pair(Runtime& rt, std::optional<SocketAddress> relay) {
  // Both certificates must exist before either end is configured, since each end is given the
  // other's fingerprint.
  const TlsIdentity d = *make_self_signed_cert();
  const TlsIdentity l = *make_self_signed_cert();
  PairingToken token{};
  token.fill(0x42);
  // The sending halves go into the listener's context and the receiving halves to
  // https_accept_control, which is how accepted streams get from the listener task to the
  // connection.
  auto [control_tx, control_rx] = make_channel<ControlHandOver>(128);
  auto [bi_tx, bi_rx] = make_channel<BiStream>(128);
  auto [uni_tx, uni_rx] = make_channel<UniHandOver>(128);
  auto ctx = std::make_shared<ListenerContext>();
  ctx->executor = rt.executor();
  ctx->tls = *tls_server_config(l, d.fingerprint, build_crypto_provider(CipherPolicy{}));
  ctx->token = token;
  ctx->control = std::move(control_tx);
  ctx->bi = std::move(bi_tx);
  ctx->uni = std::move(uni_tx);
  ListenerTaskGuard tasks;
  SocketAddress target;
  // With a relay both ends go to the same address: the listener parks there and the dialer
  // connects there. Without one the dialer goes straight to the listening socket.
  if (relay) {
    tasks.spawn(rt.executor(), https_relay_park_task(*relay, ctx));
    target = *relay;
  } else {
    auto sock = listen_tcp_dual_stack(0);
    // Port 0 let the system choose, so the real port has to be read before the socket is moved
    // into the task.
    target = *SocketAddress::parse("127.0.0.1", sock->local_address().port());
    tasks.spawn(rt.executor(), https_path_task(std::move(*sock), ctx));
  }
  // Drops this function's reference, so the context and its channel senders last no longer than
  // the listener task's use of them.
  ctx.reset();
  std::promise<std::shared_ptr<HttpsConn>> accepted;
  // Started before the dial so that both ends can make progress while this thread blocks. The task
  // guard moves along with it, as it would otherwise be destroyed when connect_pair returns.
  asio::co_spawn(rt.executor(),
                 https_accept_control(std::move(control_rx), std::move(bi_rx), std::move(uni_rx), std::move(tasks),
                                      d.fingerprint, true),
                 [&](std::exception_ptr, Result<std::shared_ptr<HttpsConn>> r) { accepted.set_value(r.value()); });
  Pair p;
  // The lambda is a temporary that lives until the end of this full statement. block_on waits
  // within it, so the captured references stay valid for the whole coroutine.
  p.dialer = block_on(rt, [&]() -> asio::awaitable<std::shared_ptr<HttpsConn>> {
    auto c = co_await https_connect({}, target, d, l.fingerprint, token, relay.has_value());
    co_return c.value();
  }());
  p.listener = accepted.get_future().get();
  return p;
}

// Takes the connection by value because the coroutine runs detached and must keep it alive itself.
asio::awaitable<void> send_all(std::shared_ptr<HttpsConn> conn, std::uint64_t bytes) {
  auto s = co_await conn->open_bi_any();
  if (s) co_await bench::write_bytes(*s->send, bytes);
}

// It does not matter which sender's stream is accepted here, as all receivers add to one counter.
asio::awaitable<void> receive_all(std::shared_ptr<HttpsConn> conn, bench::ByteCounter got) {
  auto s = co_await conn->accept_bi();
  if (s) co_await bench::count_bytes(*s->recv, got);
}

void BM_HttpsBulk(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool via_relay = state.range(1) != 0;
  ::setenv("QUARN_RELAY_TCP_BYTES_PER_SEC", "0", 1);
  for (auto _ : state) {
    // Declared before the pair, so the connections are destroyed while their runtime still exists.
    Runtime rt(4);
    std::optional<SocketAddress> relay;
    if (via_relay) {
      auto sock = listen_tcp_dual_stack(0);
      relay = *SocketAddress::parse("127.0.0.1", sock->local_address().port());
      hub::start_tcp_relay(rt, hub::ListenSocket(sock->release()));
    }
    Pair p = connect_pair(rt, relay);
    const double seconds = block_on(rt, [&]() -> asio::awaitable<double> {
      auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
      const auto ex = co_await asio::this_coro::executor;
      // The clock starts before the streams are opened, so opening them is part of the time, and
      // it stops on bytes received, not bytes sent.
      const auto start = Clock::now();
      for (int i = 0; i < streams; ++i) {
        auto rx = receive_all(p.listener, got);
        asio::co_spawn(ex, std::move(rx), asio::detached);
        // The division must be exact for the count to reach TOTAL: 8 streams send 134,217,728
        // bytes each, but 3 would leave the sum one byte short.
        auto tx = send_all(p.dialer, TOTAL / streams);
        asio::co_spawn(ex, std::move(tx), asio::detached);
      }
      co_await bench::wait_for_bytes(got, TOTAL);
      co_return std::chrono::duration<double>(Clock::now() - start).count();
    }());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(TOTAL) * state.iterations());
  state.SetLabel(std::string(via_relay ? "relay" : "direct") + ", " + std::to_string(streams) + " stream(s)");
}
BENCHMARK(BM_HttpsBulk)
    ->Args({1, 0})->Args({4, 0})->Args({8, 0})->Args({1, 1})->Args({4, 1})->Args({8, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Time per open_bi_any of 32 streams, from a full warm pool or by fresh dials.
void BM_HttpsStreamOpen(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  constexpr int opens = 32;
  for (auto _ : state) {
    Runtime rt(4);
    Pair p = connect_pair(rt, std::nullopt);
    const double seconds = block_on(rt, [&]() -> asio::awaitable<double> {
      (void)co_await p.dialer->open_bi_any();  // the control stream
      const auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex);
      if (pooled) {
        // Polls every 2 ms until the pool holds all 32 lanes, so that filling it is not timed. The
        // timer suspends the coroutine instead of blocking a worker.
        p.dialer->prepare_lanes(opens);
        while (p.dialer->warm_pool_size() < opens) {
          t.expires_after(std::chrono::milliseconds(2));
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      // Holds the opened streams so that none is torn down between the timed opens.
      std::vector<PlacedBiStream> keep;
      const auto start = Clock::now();
      for (int i = 0; i < opens; ++i) {
        auto s = co_await p.dialer->open_bi_any();
        if (s) keep.push_back(std::move(*s));
      }
      // Streams are opened one after another, so this is the mean time of one open: 3.2 ms for 32
      // gives 100 microseconds.
      co_return std::chrono::duration<double>(Clock::now() - start).count() / opens;
    }());
    state.SetIterationTime(seconds);
  }
  state.SetLabel(pooled ? "pooled" : "fresh dial");
}
BENCHMARK(BM_HttpsStreamOpen)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
