// Bulk transfer over one loopback QUIC connection: 1 GiB on 1 and on 8 streams, with UDP
// segmentation offload on and off, a DATAGRAM stream, and a raw UDP send loop for the ceiling of
// the machine's loopback. Figures are payload bytes per second as the receiver saw them.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t TOTAL = 1ull << 30;

struct Link {
  std::shared_ptr<QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<QuicConnection> server, client;
};

// Both ends live in this process and pin each other: each config takes the fingerprint of the
// other side's certificate, so both certificates must exist before either config is built.
asio::awaitable<Link> connect_pair(Runtime& rt) {
  auto sid = make_self_signed_cert();
  auto cid = make_self_signed_cert();
  auto scfg = quic_server_config(*sid, cid->fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(*cid, sid->fingerprint, build_crypto_provider(CipherPolicy{}));
  auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
  Link l;
  l.server_ep = *prepare_udp_socket(rt.executor(), std::move(*sock), *scfg);
  auto csock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
  l.client_ep = *prepare_udp_socket(rt.executor(), std::move(*csock));
  const SocketAddress to = l.server_ep->local_address();
  // The connect runs to its end before accept is called, so this depends on the server endpoint
  // finishing a handshake with no accept pending and holding the connection until it is asked for.
  auto c = co_await l.client_ep->connect(to, *ccfg);
  auto s = co_await l.server_ep->accept();
  if (!c || !s) throw std::runtime_error("quic connect failed");
  l.client = *c;
  l.server = *s;
  co_return l;
}

// Bridges a coroutine to the synchronous benchmark body: the task runs on the runtime's threads
// while the caller blocks. The handler can capture the promise by reference because this frame
// stays until the promise is set; an exception from the task is rethrown to the caller.
template <class Task>
void run_blocking_on(Runtime& rt, Task task) {
  std::promise<void> done;
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
}

// The clock starts after the handshake and stops once the receiving side has counted TOTAL bytes.
// The share per stream is a whole division: 8 streams get 134217728 bytes each and add up to
// TOTAL, while 3 would fall 1 byte short of what the wait at the end expects.
asio::awaitable<double> bulk(Runtime& rt, int streams) {
  Link l = co_await connect_pair(rt);
  auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto start = Clock::now();
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto rx = bench::receive_uni_stream(l.server, got);
    asio::co_spawn(ex, std::move(rx), asio::detached);
    auto tx = bench::send_uni_stream(l.client, TOTAL / streams);
    asio::co_spawn(ex, std::move(tx), asio::detached);
  }
  co_await bench::wait_for_bytes(got, TOTAL);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_QuicBulk(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool gso = state.range(1) != 0;
  ::setenv("QUARN_NO_GSO", gso ? "0" : "1", 1);
  for (auto _ : state) {
    Runtime rt(4);
    double seconds = 0;
    // The coroutine reads its captures from a temporary closure that lives until the end of this
    // full expression. That is long enough only because run_blocking_on doesn't return before the
    // coroutine has finished.
    run_blocking_on(rt, [&]() -> asio::awaitable<void> { seconds = co_await bulk(rt, streams); }());
    state.SetIterationTime(seconds);
  }
  ::unsetenv("QUARN_NO_GSO");
  state.SetBytesProcessed(static_cast<std::int64_t>(TOTAL) * state.iterations());
  state.SetLabel(std::string(gso ? "gso" : "no-gso") + ", " + std::to_string(streams) + " stream(s)");
}
BENCHMARK(BM_QuicBulk)->Args({1, 1})->Args({1, 0})->Args({8, 1})->Args({8, 0})->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Takes its shared pointers by value, so the detached coroutine keeps the connection and the
// counter alive by itself. It ends when read_datagram fails, which the sending side brings about
// by closing the connection.
asio::awaitable<void> receive_datagrams(std::shared_ptr<QuicConnection> conn,
                                        std::shared_ptr<std::atomic<std::uint64_t>> got) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    if (!d) co_return;
    got->fetch_add(d->size());
  }
}

void BM_QuicDatagrams(benchmark::State& state) {
  constexpr std::uint64_t total = 256ull << 20;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    Runtime rt(4);
    double seconds = 0;
    run_blocking_on(rt, [&]() -> asio::awaitable<void> {
      Link l = co_await connect_pair(rt);
      auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
      const auto ex = co_await asio::this_coro::executor;
      auto rx = receive_datagrams(l.server, got);
      asio::co_spawn(ex, std::move(rx), asio::detached);
      const std::size_t size = *l.client->max_datagram_size();
      std::vector<std::uint8_t> buf(size, 0x33);
      const auto start = Clock::now();
      // Every datagram is full-sized, so the last may pass the total. A failed send ends the
      // sending, but what was delivered until then is still measured.
      for (std::uint64_t sent = 0; sent < total; sent += size) {
        if (!co_await l.client->send_datagram(buf)) break;
      }
      // Wait until the receiver has been quiet for 100 ms: what is missing by then was lost.
      asio::steady_timer t(ex);
      std::uint64_t last = 0;
      // The quiet period starts at the end of sending, so the loop also ends, after 100 ms, when
      // nothing arrives.
      auto last_change = Clock::now();
      while (Clock::now() - last_change < std::chrono::milliseconds(100)) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        if (got->load() != last) {
          last = got->load();
          last_change = Clock::now();
        }
      }
      // Counts up to the last growth seen, not to the end of the quiet period. If sending ends at
      // 2.000 s and the last growth is seen at 2.010 s, the loop runs until about 2.110 s but
      // 2.010 s is reported, give or take the 5 ms polling step.
      seconds = std::chrono::duration<double>(last_change - start).count();
      delivered = got->load();
      l.client->close(0, {});
    }());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered) * state.iterations());
  state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / static_cast<double>(total);
}
BENCHMARK(BM_QuicDatagrams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The loopback's own ceiling for 1452-byte datagrams: one blocking sender, one receiver thread.
void BM_RawUdpLoop(benchmark::State& state) {
  constexpr std::size_t size = 1452;
  std::uint64_t received = 0;
  for (auto _ : state) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 16 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    auto addr = *SocketAddress::parse("127.0.0.1", 0);
    ::bind(rx, addr.data(), addr.size());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&ss), &len);
    // UDP has no end of stream, so this 200 ms receive timeout is what ends the reader thread once
    // the sender has stopped.
    const timeval tv{0, 200'000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<std::uint64_t> got{0};
    Clock::time_point last_rx;
    std::thread reader([&] {
      std::vector<char> buf(65536);
      for (;;) {
        const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        got += static_cast<std::uint64_t>(n);
        last_rx = Clock::now();
      }
    });
    std::vector<char> buf(size, 1);
    const auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < TOTAL; sent += size) {
      ::sendto(tx, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    // The join has to come before last_rx is read, since it is a plain variable the reader writes,
    // and before rx is closed, since the reader still receives on it.
    reader.join();
    // Ends at the last datagram received, so the reader's final 200 ms timeout isn't counted.
    state.SetIterationTime(std::chrono::duration<double>(last_rx - start).count());
    received = got;
    ::close(rx);
    ::close(tx);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(received) * state.iterations());
  state.counters["delivered_pct"] = 100.0 * static_cast<double>(received) / static_cast<double>(TOTAL);
}
BENCHMARK(BM_RawUdpLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
