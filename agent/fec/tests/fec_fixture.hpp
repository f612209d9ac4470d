#pragma once
// Shared pieces of the FEC tests: a source file cut into chunks, and a loopback QUIC pair whose
// sender holds the control stream's receiving half and whose receiver writes frames on it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include <boost/asio/as_tuple.hpp>

#include "agent/fec/fec.hpp"
#include "core/async/doorbell.hpp"
#include "core/env.hpp"
#include "tests/support/scoped_env.hpp"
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

using EnvGuard = quarn::testing::ScopedEnv;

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
    auto a = quarn::testing::loopback_socket(rt);
    auto b = quarn::testing::loopback_socket(rt);
    co_return co_await connect_over(rt, std::move(a), std::move(b));
  }

  // Over two given sockets: the receiver listens on the first.
  asio::awaitable<bool> connect_over(Runtime& rt, std::unique_ptr<DatagramSocket> rx_socket,
                                     std::unique_ptr<DatagramSocket> tx_socket) {
    auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
    auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
    if (!scfg || !ccfg || !rx_socket || !tx_socket) co_return false;
    server_ep = make_quic_endpoint_on(rt.executor(), std::move(rx_socket), *scfg);
    client_ep = make_quic_endpoint_on(rt.executor(), std::move(tx_socket));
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

// The journal, claim set and sink of one file, kept in memory.
class MemoryStore final : public FecChunkStore {
 public:
  explicit MemoryStore(const FileManifest& m) : m_(m), done_(m.chunk_count, false), data_(m.size, 0) {}
  bool is_done(std::uint64_t i) override {
    std::lock_guard lock(mutex_);
    return i < done_.size() && done_[i];
  }
  std::uint64_t done_count() override {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint64_t>(std::count(done_.begin(), done_.end(), true));
  }
  bool complete() override { return done_count() == m_.chunk_count; }
  bool claim(std::uint64_t i) override {
    std::lock_guard lock(mutex_);
    if (done_[i] || claimed_.count(i)) return false;
    claimed_.insert(i);
    return true;
  }
  void release(std::uint64_t i) override {
    std::lock_guard lock(mutex_);
    claimed_.erase(i);
  }
  void mark(std::uint64_t i) {
    std::lock_guard lock(mutex_);
    done_[i] = true;
  }
  std::expected<FecWriteTimes, FecFailure> write(std::uint64_t i, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(i * m_.chunk_size));
    done_[i] = true;
    ++writes_;
    return FecWriteTimes{10, 20};
  }
  std::vector<std::uint8_t> data() {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  FileManifest m_;
  std::mutex mutex_;
  std::vector<bool> done_;
  std::set<std::uint64_t> claimed_;
  std::vector<std::uint8_t> data_;
  int writes_ = 0;
};

// A coroutine's result delivered to another coroutine: the value in shared state, the bell
// only says it is there.
template <class T>
struct Outcome {
  std::mutex mutex;
  std::optional<T> value;
  Doorbell bell;
  void set(T v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    bell.ring();
  }
  asio::awaitable<T> get() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (value) co_return std::move(*value);
      }
      co_await bell.wait();
    }
  }
};

}  // namespace quarn::fec_test
