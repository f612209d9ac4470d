#pragma once
// Real QUIC connections over loopback UDP for the tests: a runtime, pinned identities on both
// sides, a listening endpoint on 127.0.0.1, and a datagram socket wrapper that can hold back or
// drop what an endpoint sends.

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::testing {

namespace asio = boost::asio;

// Inside a coroutine ASSERT_* cannot return; this ends the coroutine instead.
#define CO_ASSERT_TRUE(cond)                        \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "expected true: " #cond;       \
    co_return;                                      \
  }

// Runs a coroutine on the runtime and blocks until it has finished.
inline void run_on(Runtime& rt, asio::awaitable<void> task) {
  std::promise<void> done;
  asio::co_spawn(rt.executor(), std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
}

inline ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads to the end of the stream (a failed read is a test failure and ends the reading).
inline asio::awaitable<std::vector<std::uint8_t>> read_all(DataRecvStream& in) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().message;
      co_return out;
    }
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

inline asio::awaitable<bool> send_all(DataStream& out, ByteView data) {
  while (!data.empty()) {
    auto n = co_await out.write(data);
    if (!n) {
      ADD_FAILURE() << "write: " << n.error().message;
      co_return false;
    }
    data = data.subspan(*n);
  }
  co_return true;
}

// A socket that forwards to a real one, but can hold its sends back (as a full socket buffer would)
// or drop them (as a peer that vanished).
class ControlledSocket final : public DatagramSocket {
 public:
  struct Switches {
    std::atomic<bool> hold{false};
    std::atomic<bool> drop{false};
    std::atomic<unsigned> loss_percent{0};  // each packet is lost with this chance
    // The most packets one send carried, and the largest packet sent.
    std::atomic<std::size_t> most_packets{0};
    std::atomic<std::size_t> largest_packet{0};
    std::mutex mu;
    WaitHandler writable;  // a send held back waits here
  };

  ControlledSocket(std::unique_ptr<DatagramSocket> inner, std::shared_ptr<Switches> sw)
      : inner_(std::move(inner)), sw_(std::move(sw)) {}

  // Lets held-back sends go again.
  static void release(Switches& sw) {
    WaitHandler h;
    {
      std::lock_guard lock(sw.mu);
      sw.hold = false;
      h = std::move(sw.writable);
    }
    if (h) h({});
  }

  SocketAddress local_address() const override { return inner_->local_address(); }
  std::error_code try_send(const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                           std::size_t segment) override {
    note_sizes(data.size(), segment);
    if (sw_->drop) return {};
    if (sw_->hold) return std::make_error_code(std::errc::operation_would_block);
    if (const unsigned loss = sw_->loss_percent; loss > 0) return send_lossy(to, from, data, segment, loss);
    return inner_->try_send(to, from, data, segment);
  }
  std::size_t max_segments() const override { return inner_->max_segments(); }
  std::expected<Received, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    return inner_->try_receive(buffer);
  }
  void wait_readable(WaitHandler handler) override { inner_->wait_readable(std::move(handler)); }
  void wait_writable(WaitHandler handler) override {
    {
      std::lock_guard lock(sw_->mu);
      if (sw_->hold) {
        sw_->writable = std::move(handler);
        return;
      }
    }
    inner_->wait_writable(std::move(handler));
  }
  void close() override {
    inner_->close();
    WaitHandler h;
    {
      std::lock_guard lock(sw_->mu);
      h = std::move(sw_->writable);
    }
    if (h) h(std::make_error_code(std::errc::operation_canceled));
  }

 private:
  void note_sizes(std::size_t size, std::size_t segment) {
    const std::size_t packet = segment == 0 || segment > size ? size : segment;
    const std::size_t packets = packet == 0 ? 0 : (size + packet - 1) / packet;
    for (auto [slot, v] : {std::pair{&sw_->most_packets, packets}, std::pair{&sw_->largest_packet, packet}}) {
      std::size_t seen = slot->load();
      while (v > seen && !slot->compare_exchange_weak(seen, v)) {
      }
    }
  }

  // A batch of packets goes one packet at a time, each kept or lost on its own.
  std::error_code send_lossy(const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                             std::size_t segment, unsigned loss) {
    const std::size_t step = segment == 0 ? data.size() : segment;
    for (std::size_t at = 0; at < data.size(); at += step) {
      const auto packet = data.subspan(at, std::min(step, data.size() - at));
      if (random_below(100) < loss) continue;
      if (auto ec = inner_->try_send(to, from, packet, packet.size()); ec) return ec;
    }
    return {};
  }

  std::unique_ptr<DatagramSocket> inner_;
  std::shared_ptr<Switches> sw_;
};

struct Identities {
  TlsIdentity server;
  TlsIdentity client;
  static Identities make() {
    auto s = make_self_signed_cert();
    auto c = make_self_signed_cert();
    EXPECT_TRUE(s && c);
    return {*s, *c};
  }
};

// A loopback UDP socket on 127.0.0.1.
inline std::unique_ptr<DatagramSocket> loopback_socket(Runtime& rt) {
  auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
  EXPECT_TRUE(sock) << sock.error().message;
  auto d = make_udp_datagram_socket(rt.executor(), std::move(*sock), true);
  EXPECT_TRUE(d);
  return std::move(*d);
}

// Two endpoints on `rt` over the two sockets and a pinned connection between them; the connections
// are empty when the handshake failed (the endpoints are kept, to be closed by their owner).
struct QuicEndsPair {
  std::shared_ptr<QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<QuicConnection> server, client;
  bool connected() const { return server && client; }
};
inline QuicEndsPair connect_quic_ends(Runtime& rt, const Identities& ids, std::unique_ptr<DatagramSocket> server_socket,
                                  std::unique_ptr<DatagramSocket> client_socket,
                                  std::optional<CongestionControl> congestion = std::nullopt) {
  QuicEndsPair pair;
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
  if (!scfg || !ccfg) return pair;
  if (congestion) (*scfg)->transport.congestion = (*ccfg)->transport.congestion = *congestion;
  pair.server_ep = make_quic_endpoint_on(rt.executor(), std::move(server_socket), *scfg);
  pair.client_ep = make_quic_endpoint_on(rt.executor(), std::move(client_socket));
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await pair.client_ep->connect(pair.server_ep->local_address(), *ccfg);
    auto s = co_await pair.server_ep->accept();
    if (c && s) {
      pair.client = *c;
      pair.server = *s;
    }
  }());
  return pair;
}

// Two endpoints on one runtime and a pinned connection between them, over sockets the test makes.
// Both ends are closed on destruction while the runtime still runs: with loss the peer's close may
// never arrive, and a task still reading one end would wait for ever.
struct QuicEnds {
  Runtime rt{4};
  Identities ids = Identities::make();
  std::shared_ptr<QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<QuicConnection> server, client;
  std::optional<CongestionControl> congestion;  // both ends' controller, else the configured one

  ~QuicEnds() {
    if (server_ep) server_ep->close();
    if (client_ep) client_ep->close();
  }

  // The handshake over the two sockets; whether both ends have their connection.
  bool connect_over(std::unique_ptr<DatagramSocket> server_socket, std::unique_ptr<DatagramSocket> client_socket) {
    QuicEndsPair pair = connect_quic_ends(rt, ids, std::move(server_socket), std::move(client_socket), congestion);
    server_ep = std::move(pair.server_ep);
    client_ep = std::move(pair.client_ep);
    server = std::move(pair.server);
    client = std::move(pair.client);
    return server && client;
  }
};

}  // namespace quarn::testing
