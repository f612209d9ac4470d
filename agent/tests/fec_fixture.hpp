#pragma once
// Shared pieces of the FEC tests: a source file cut into chunks, and a loopback QUIC pair whose
// sender holds the control stream's receiving half and whose receiver writes frames on it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "agent/fec.hpp"
#include "tests/support/process.hpp"
#include "transport/frame.hpp"
#include "transport/quic_config.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn::fec_test {

namespace asio = boost::asio;
using quarn::testing::TempDir;

inline constexpr FileNonce NONCE = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A file of `size` random bytes cut into chunks of `chunk_size`, opened for reading.
struct SourceFile {
  TempDir dir{"quarn-fec"};
  std::vector<std::uint8_t> bytes;
  FileManifest manifest;
  std::shared_ptr<ChunkReader> reader;

  SourceFile(std::uint64_t size, std::uint64_t chunk_size) {
    std::mt19937 rng(static_cast<std::uint32_t>(size * 31 + chunk_size));
    bytes.resize(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string path = dir.path() + "/src.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    manifest.name = "src.bin";
    manifest.size = size;
    manifest.chunk_size = chunk_size;
    manifest.chunk_count = (size + chunk_size - 1) / chunk_size;
    auto r = open_chunk_reader(path, manifest);
    EXPECT_TRUE(r) << r.error().message;
    reader = std::make_shared<ChunkReader>(std::move(*r));
  }
};

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Loopback QUIC: `sender` dialled `receiver`; `control` is the stream the sender opened, of which the
// receiver holds `rx_control` and the sender `tx_control_recv`.
struct QuicPair {
  quarn::testing::Identities ids = quarn::testing::Identities::make();
  std::shared_ptr<QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<QuicConnection> sender, receiver;
  std::unique_ptr<QuicSendStream> tx_control_send;
  std::shared_ptr<DataRecvStream> tx_control_recv;
  QuicBiStream rx_control;

  asio::awaitable<bool> connect(Runtime& rt) {
    auto scfg = quic_server_config(ids.server, ids.client.fingerprint);
    auto ccfg = quic_client_config(ids.client, ids.server.fingerprint);
    if (!scfg || !ccfg) co_return false;
    server_ep = make_quic_endpoint_on(rt.executor(), quarn::testing::loopback_socket(rt), *scfg);
    client_ep = make_quic_endpoint_on(rt.executor(), quarn::testing::loopback_socket(rt));
    const SocketAddress to = server_ep->local_address();
    auto client = co_await client_ep->connect(to, *ccfg);
    auto server = co_await server_ep->accept();
    if (!client || !server) co_return false;
    sender = *client;
    receiver = *server;
    auto bi = co_await sender->open_bi();
    if (!bi) co_return false;
    std::uint8_t hello = 0;
    auto w = co_await bi->send->write(ByteView(&hello, 1));
    if (!w) co_return false;
    tx_control_send = std::move(bi->send);
    tx_control_recv = std::move(bi->recv);
    auto acc = co_await receiver->accept_bi();
    if (!acc) co_return false;
    rx_control = std::move(*acc);
    std::uint8_t got = 1;
    auto r = co_await rx_control.recv->read(std::span<std::uint8_t>(&got, 1));
    co_return r && *r == 1 && got == 0;
  }

  asio::awaitable<bool> send_frame(std::uint8_t kind, std::string_view body) {
    const ByteView view(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto r = co_await write_frame(*rx_control.send, kind, view);
    co_return r.has_value();
  }

  // Closes both connections so that nothing waits on them any more.
  void close() {
    if (receiver) receiver->close(0, quarn::testing::bytes("bye"));
    if (sender) sender->close(0, quarn::testing::bytes("bye"));
  }
};

struct Seen {
  std::uint64_t index = 0;
  std::uint8_t sbn = 0;
  std::uint32_t esi = 0;
  std::vector<std::uint8_t> bytes;
};

// The next FEC datagram the receiver gets; a failed read fails the test.
inline asio::awaitable<std::optional<Seen>> next_datagram(QuicConnection& rx, std::uint64_t chunk_count) {
  auto d = co_await rx.read_datagram();
  if (!d) {
    ADD_FAILURE() << "read datagram: " << d.error().message;
    co_return std::nullopt;
  }
  EXPECT_EQ(d->size(), FEC_DATAGRAM_LEN);
  auto h = parse_fec_header(*d, NONCE, chunk_count);
  if (!h) {
    ADD_FAILURE() << "not an FEC datagram of the file";
    co_return std::nullopt;
  }
  co_return Seen{h->index, h->sbn, h->esi, std::move(*d)};
}

// Closes `conn` after `limit` unless cancelled first, so that a test waiting on it fails instead of
// hanging.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::shared_ptr<QuicConnection> a, std::shared_ptr<QuicConnection> b,
           std::chrono::seconds limit)
      : timer_(std::make_shared<asio::steady_timer>(ex, limit)) {
    std::weak_ptr<QuicConnection> wa = a, wb = b;
    timer_->async_wait([wa, wb](boost::system::error_code ec) {
      if (ec) return;
      ADD_FAILURE() << "watchdog: the test did not finish in time";
      if (auto c = wa.lock()) c->close(1, quarn::testing::bytes("watchdog"));
      if (auto c = wb.lock()) c->close(1, quarn::testing::bytes("watchdog"));
    });
  }
  ~Watchdog() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

// A coroutine's result delivered to another coroutine: the value in shared state, the channel
// only says it is there.
template <class T>
struct Outcome {
  explicit Outcome(const asio::any_io_executor& ex) : bell(ex, 1) {}
  std::mutex mutex;
  std::optional<T> value;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  void set(T v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    bell.try_send(boost::system::error_code{});
  }
  asio::awaitable<T> get() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (value) co_return std::move(*value);
      }
      co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }
};

}  // namespace quarn::fec_test
