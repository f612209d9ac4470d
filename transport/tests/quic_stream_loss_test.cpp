// A bulk stream over a distant path that loses one packet in ten, as random loss does on average:
// the congestion controller must keep a working window. One that takes each lossy round for
// congestion sinks to its few-packet floor there, and a data stream sharing that window goes
// minutes without a whole frame.

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds ONE_WAY_DELAY{10};
constexpr unsigned LOST_ONE_IN = 10;
// The path's bottleneck and its buffer: a controller sees its rate level off there and leaves its
// start-up, as it does on a real link.
constexpr double BOTTLENECK_BYTES_PER_NS = 4e6 / 1e9;
constexpr std::chrono::milliseconds BOTTLENECK_QUEUE{100};
constexpr std::size_t PAYLOAD = 32 * 1024 * 1024;
constexpr std::size_t SAMPLE_EVERY = 256 * 1024;  // received bytes between looks at the window

// A socket whose sends cross a bottleneck and then a fixed delay, every LOST_ONE_IN-th packet lost
// once `lossy` is set (and those a full bottleneck buffer refuses). Sends are queued and leave from
// a timer; only that timer sends on the inner socket.
class DistantSocket final : public DatagramSocket {
 public:
  DistantSocket(std::unique_ptr<DatagramSocket> inner, asio::any_io_executor ex, std::shared_ptr<std::atomic<bool>> lossy)
      : state_(std::make_shared<State>(std::move(inner), ex)), lossy_(std::move(lossy)) {}
  ~DistantSocket() override { close(); }

  SocketAddress local_address() const override { return state_->inner->local_address(); }
  std::error_code try_send(const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                           std::size_t segment) override {
    const std::size_t step = segment == 0 ? data.size() : segment;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {};
    for (std::size_t at = 0; at < data.size(); at += step) {
      const auto packet = data.subspan(at, std::min(step, data.size() - at));
      if (*lossy_ && ++state_->count % LOST_ONE_IN == 0) continue;
      const auto leaves = std::max(now, state_->link_free) +
                          std::chrono::nanoseconds(static_cast<std::int64_t>(packet.size() / BOTTLENECK_BYTES_PER_NS));
      if (leaves - now > BOTTLENECK_QUEUE) continue;
      state_->link_free = leaves;
      state_->queue.push_back({leaves + ONE_WAY_DELAY, to, from, std::vector<std::uint8_t>(packet.begin(), packet.end())});
    }
    if (!state_->armed && !state_->queue.empty()) arm(state_);
    return {};
  }
  std::size_t max_segments() const override { return state_->inner->max_segments(); }
  std::expected<Received, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    return state_->inner->try_receive(buffer);
  }
  void wait_readable(WaitHandler handler) override { state_->inner->wait_readable(std::move(handler)); }
  void wait_writable(WaitHandler handler) override { state_->inner->wait_writable(std::move(handler)); }
  void close() override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->queue.clear();
    state_->timer.cancel();
    state_->inner->close();
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    SocketAddress to, from;
    std::vector<std::uint8_t> bytes;
  };
  struct State {
    State(std::unique_ptr<DatagramSocket> s, asio::any_io_executor ex) : inner(std::move(s)), timer(ex) {}
    std::mutex mu;
    std::unique_ptr<DatagramSocket> inner;
    asio::steady_timer timer;
    std::deque<Pending> queue;
    std::chrono::steady_clock::time_point link_free{};  // when the bottleneck has sent what it holds
    std::uint64_t count = 0;
    bool armed = false;
    bool closed = false;
  };

  // Caller holds the lock.
  static void arm(const std::shared_ptr<State>& st) {
    st->armed = true;
    st->timer.expires_at(st->queue.front().due);
    st->timer.async_wait([st](const boost::system::error_code&) {
      std::lock_guard lock(st->mu);
      st->armed = false;
      if (st->closed) return;
      const auto now = std::chrono::steady_clock::now();
      while (!st->queue.empty() && st->queue.front().due <= now) {
        const Pending& p = st->queue.front();
        (void)st->inner->try_send(p.to, p.from, p.bytes, p.bytes.size());  // a full buffer is one more loss
        st->queue.pop_front();
      }
      if (!st->queue.empty()) arm(st);
    });
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<std::atomic<bool>> lossy_;
};

struct DistantPair : QuicEnds {
  std::shared_ptr<std::atomic<bool>> lossy = std::make_shared<std::atomic<bool>>(false);

  bool connect() {
    auto socket = [&] { return std::make_unique<DistantSocket>(loopback_socket(rt), rt.executor(), lossy); };
    return connect_over(socket(), socket());
  }
};

// Writes `data` on a new stream and ends it.
asio::awaitable<void> send_data(std::shared_ptr<QuicConnection> conn, const std::vector<std::uint8_t>& data) {
  auto opened = co_await conn->open_bi();
  if (!opened) {
    ADD_FAILURE() << "open: " << opened.error().message;
    co_return;
  }
  if (!co_await send_all(*opened->send, data)) co_return;
  auto fin = co_await opened->send->finish();
  if (!fin) ADD_FAILURE() << "finish: " << fin.error().message;
}

struct Received {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> windows;  // the sender's congestion window, every SAMPLE_EVERY bytes received
};

// Reads the stream to its end, looking at the sender's window as the bytes come.
asio::awaitable<void> receive_data(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicConnection> sender,
                                   std::shared_ptr<std::promise<Received>> done) {
  Received out;
  auto accepted = co_await conn->accept_bi();
  if (!accepted) {
    ADD_FAILURE() << "accept: " << accepted.error().message;
    done->set_value(std::move(out));
    co_return;
  }
  std::vector<std::uint8_t> buf(70000);
  for (std::size_t next = SAMPLE_EVERY;;) {
    auto n = co_await accepted->recv->read(buf);
    if (!n) ADD_FAILURE() << "read: " << n.error().message;
    if (!n || *n == 0) break;
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    for (; out.bytes.size() >= next; next += SAMPLE_EVERY) out.windows.push_back(sender->path_stats().cwnd);
  }
  done->set_value(std::move(out));
}

// Every tenth packet lost each way, 20 ms of round trip and a 4 MB/s bottleneck: the window the
// sender ends with is of the size it had once its start-up was over, and every byte arrives. (The
// stack's BBRv2 ended this transfer at a fifth of it, and was still falling.)
TEST(QuicStreamLoss, BulkStreamKeepsItsWindowUnderRandomLossAtADistance) {
  DistantPair p;
  ASSERT_TRUE(p.connect());
  *p.lossy = true;  // the handshake ran clean
  std::vector<std::uint8_t> data(PAYLOAD);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
  auto got = std::make_shared<std::promise<Received>>();
  auto received = got->get_future();
  asio::co_spawn(p.rt.executor(), receive_data(p.server, p.client, got), asio::detached);
  asio::co_spawn(p.rt.executor(), send_data(p.client, data), asio::detached);
  // Generous: the transfer takes seconds; a controller at its floor takes many minutes.
  ASSERT_EQ(received.wait_for(900s), std::future_status::ready) << "the stream stopped moving";
  const Received r = received.get();
  EXPECT_TRUE(r.bytes == data) << "received " << r.bytes.size() << " of " << data.size() << " bytes";
  ASSERT_GE(r.windows.size(), 16u);
  // Start-up is over by the first quarter; the window late in the transfer is the largest of its
  // last eighth (a controller may shrink it for a moment now and then).
  const auto quarter = r.windows.begin() + static_cast<std::ptrdiff_t>(r.windows.size() / 4);
  const auto eighth = r.windows.end() - static_cast<std::ptrdiff_t>(r.windows.size() / 8);
  const std::uint64_t settled = *std::max_element(quarter, quarter + static_cast<std::ptrdiff_t>(r.windows.size() / 8));
  const std::uint64_t late = *std::max_element(eighth, r.windows.end());
  EXPECT_GE(late * 2, settled) << "window " << settled << " bytes after start-up, " << late << " at the end";
  std::cerr << "[distant lossy path] congestion window after start-up " << settled << " bytes, at the end " << late
            << "\n";
}

}  // namespace
}  // namespace quarn
