// Bulk QUIC over a PacketSocket pair joined by an in-memory link, next to the same transfer over
// loopback UDP sockets: the adapter (one copy each way, batches between the pumps and the link)
// against the kernel path. Figures are payload bytes per second as the receiver saw them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bulk_streams.hpp"
#include "core/async/queue.hpp"
#include "core/runtime.hpp"
#include "nat/socket.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using Clock = std::chrono::steady_clock;
using Datagram = std::vector<std::uint8_t>;

// The sender's amount, the amount waited for and the reported rate all come from this one figure,
// 256 << 20 = 268,435,456 bytes, so they cannot drift apart.
constexpr std::uint64_t TOTAL = 256ull << 20;

// One direction of an in-memory link is a queue; a pair of links crosses two of them.
class MemoryLink final : public PacketLink {
 public:
  std::shared_ptr<detail::AsyncQueue<Datagram>> in = detail::AsyncQueue<Datagram>::create();
  // Empty until connect_pair points it at the other link's `in`; send and send_many dereference it
  // unchecked, so the wiring has to come before any traffic.
  std::shared_ptr<detail::AsyncQueue<Datagram>> out;

  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    // The coroutine's own reference keeps the queue alive while it is suspended.
    auto q = in;
    for (;;) {
      if (auto d = q->try_pop()) {
        // The datagram has already left the queue, so whatever does not fit is lost: 1500 bytes
        // into a 1200-byte buffer give 1200 and drop 300.
        const std::size_t n = std::min(buffer.size(), d->size());
        std::copy_n(d->begin(), n, buffer.begin());
        co_return n;
      }
      // Looked at only after a pop found nothing, so datagrams queued before the end are still
      // delivered.
      if (q->finished()) co_return io_fail(IoErrorKind::BrokenPipe, "ended");
      // A wake-up is no promise of a datagram, since take_received drains the same queue; the loop
      // therefore pops again.
      auto wait = q->wait();
      co_await std::move(wait);
    }
  }
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) override {
    // The span only borrows the caller's bytes, so the queue needs a copy; send_many owns its
    // datagrams and moves them instead.
    out->push(Datagram(datagram.begin(), datagram.end()));
    co_return datagram.size();
  }
  // A link with a queue of its own (as the ICE agent's is) gives a burst and takes a batch at once.
  bool take_received(std::vector<Datagram>& got) override {
    const std::size_t before = got.size();
    while (auto d = in->try_pop()) got.push_back(std::move(*d));
    // `got` may arrive with entries in it, so growth is the test, not emptiness: 3 before and 3
    // after is false.
    return got.size() > before;
  }
  asio::awaitable<IoResult<void>> send_many(std::span<Datagram> batch) override {
    for (auto& d : batch) out->push(std::move(d));
    co_return IoResult<void>{};
  }
};

// bulk holds this in its frame, which keeps both endpoints alive until the last byte is counted.
struct Pair {
  std::shared_ptr<QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<QuicConnection> server, client;
};

asio::awaitable<Pair> connect_pair(Runtime& rt, bool packet) {
  auto sid = make_self_signed_cert();
  auto cid = make_self_signed_cert();
  // Each side presents its own certificate and expects the other's fingerprint, so both identities
  // must exist before either configuration is built.
  auto scfg = quic_server_config(*sid, cid->fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(*cid, sid->fingerprint, build_crypto_provider(CipherPolicy{}));
  Pair p;
  SocketAddress to;
  if (packet) {
    auto a = std::make_shared<MemoryLink>();
    auto b = std::make_shared<MemoryLink>();
    // Each link sends into the queue the other receives from. They share queues, not each other,
    // so no ownership cycle forms.
    a->out = b->in;
    b->out = a->in;
    auto cs = PacketSocket::create(rt.executor(), a);
    auto ss = PacketSocket::create(rt.executor(), b);
    // The in-memory link has no bound port to read back, so the address to dial comes from the
    // client's own socket.
    to = cs->remote_address();
    p.client_ep = packet_endpoint(rt.executor(), cs);
    p.server_ep = packet_endpoint(rt.executor(), ss, *scfg);
  } else {
    // Port 0 lets the kernel pick a free one; the client learns it from the server endpoint's
    // local address below.
    auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
    p.server_ep = *prepare_udp_socket(rt.executor(), std::move(*sock), *scfg);
    auto csock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
    p.client_ep = *prepare_udp_socket(rt.executor(), std::move(*csock));
    to = p.server_ep->local_address();
  }
  auto c = co_await p.client_ep->connect(to, *ccfg);
  auto s = co_await p.server_ep->accept();
  // The exception passes through bulk to the completion handler in BM_QuicBulkOver.
  if (!c || !s) throw std::runtime_error("quic connect failed");
  p.client = *c;
  p.server = *s;
  co_return p;
}

asio::awaitable<double> bulk(Runtime& rt, bool packet) {
  Pair p = co_await connect_pair(rt, packet);
  // Shared because the receiver is detached and may outlive this frame; atomic because it is
  // updated while the wait below reads it.
  auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto ex = co_await asio::this_coro::executor;
  // Started after connect_pair, so certificates and the handshake stay out of the figure.
  const auto start = Clock::now();
  auto rx = bench::receive_uni_stream(p.server, got);
  asio::co_spawn(ex, std::move(rx), asio::detached);
  auto tx = bench::send_uni_stream(p.client, TOTAL);
  asio::co_spawn(ex, std::move(tx), asio::detached);
  // Ends on the receiver's count, so bytes merely accepted for sending do not count as moved.
  co_await bench::wait_for_bytes(got, TOTAL);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.client->close(0, {});
  co_return seconds;
}

void BM_QuicBulkOver(benchmark::State& state) {
  const bool packet = state.range(0) != 0;
  ::setenv("QUARN_NO_GSO", "1", 1);  // one datagram per call on both paths
  for (auto _ : state) {
    Runtime rt(4);
    std::promise<double> done;
    // Carries either outcome to the benchmark thread, where get() returns the seconds or rethrows.
    asio::co_spawn(rt.executor(), bulk(rt, packet), [&](std::exception_ptr e, double s) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(s);
      }
    });
    // Only bulk's own seconds are recorded; building the runtime and connecting are not.
    state.SetIterationTime(done.get_future().get());
  }
  ::unsetenv("QUARN_NO_GSO");
  // One iteration taking 0.5 s would show as 512 MiB/s.
  state.SetBytesProcessed(static_cast<std::int64_t>(TOTAL) * state.iterations());
  state.SetLabel(packet ? "PacketSocket pair, in-memory link" : "loopback UDP, no GSO");
}
// UseManualTime makes the library use the value given to SetIterationTime instead of its own
// clock.
BENCHMARK(BM_QuicBulkOver)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
