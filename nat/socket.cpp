#include "nat/socket.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/async/doorbell.hpp"
#include "core/async/queue.hpp"
#include "core/async/stop_flag.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

using Datagram = PacketDatagram;
using StopQueue = detail::AsyncQueue<int>;

bool PacketLink::take_received(std::vector<PacketDatagram>&) { return false; }

asio::awaitable<IoResult<void>> PacketLink::send_many(std::span<PacketDatagram> batch) {
  for (auto& d : batch) {
    auto r = co_await send(d);
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return IoResult<void>{};
}

namespace {

// Datagrams queued on the packet sockets of the process and not yet handed to their links. The
// count is touched per batch from any thread; the lock is taken only to wake a waiter at zero.
struct LinkBacklog {
  std::mutex mu;
  std::condition_variable drained;
  std::atomic<std::size_t> queued{0};
};

LinkBacklog& link_backlog() {
  static LinkBacklog backlog;
  return backlog;
}

void backlog_add(std::size_t n) { link_backlog().queued.fetch_add(n, std::memory_order_relaxed); }

void backlog_done(std::size_t n) {
  if (n == 0) return;
  LinkBacklog& b = link_backlog();
  if (b.queued.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  std::lock_guard lock(b.mu);  // a waiter that saw a non-zero count is asleep or sees zero now
  b.drained.notify_all();
}

// Emptied send buffers kept per socket for the next datagrams: their capacity is what is reused.
constexpr std::size_t SPARE_BUFFERS = 256;

}  // namespace

namespace detail {

// What the socket and its two pumps share; the pumps never hold the socket itself.
struct PacketShared {
  asio::any_io_executor ex;
  std::shared_ptr<Doorbell> send_bell = std::make_shared<Doorbell>();  // queued datagrams or the socket's end
  std::shared_ptr<StopFlag> stop_send = std::make_shared<StopFlag>();
  std::shared_ptr<StopFlag> stop_recv = std::make_shared<StopFlag>();

  std::mutex mu;  // guards the rest; never held across a wait
  std::vector<Datagram> outbound;  // in order, for the send pump
  std::vector<Datagram> spare;
  bool outbound_closed = false;  // the socket went: the pump drains and ends
  bool outbound_ended = false;   // the pump ended: sends fail
  bool send_idle = false;        // the pump found nothing and waits for the bell
  std::deque<Datagram> inbound;
  bool inbound_closed = false;
  bool socket_gone = false;
  std::move_only_function<void(bool)> readable;
  bool raised = false;
  std::vector<std::shared_ptr<StopQueue>> watchers;
  std::size_t unsent = 0;  // datagrams queued on `outbound` or being handed to the link

  // Queues datagrams for the send pump (`data` cut into `segment`-byte pieces; 0: one datagram);
  // false once the pump has ended (or the socket went).
  bool push_outbound(std::span<const std::uint8_t> data, std::size_t segment) {
    if (segment == 0 || segment >= data.size()) segment = std::max<std::size_t>(data.size(), 1);
    const std::size_t n = data.empty() ? 1 : (data.size() + segment - 1) / segment;
    std::unique_lock lock(mu);
    if (outbound_ended || outbound_closed) return false;
    for (std::size_t at = 0, i = 0; i < n; ++i, at += segment) {
      const auto piece = data.subspan(at, std::min(segment, data.size() - at));
      Datagram d;
      if (!spare.empty()) {
        d = std::move(spare.back());
        spare.pop_back();
      }
      d.assign(piece.begin(), piece.end());
      outbound.push_back(std::move(d));
    }
    unsent += n;
    backlog_add(n);
    const bool wake = std::exchange(send_idle, false);
    lock.unlock();
    if (wake) send_bell->ring();
    return true;
  }
  // The send pump's next batch, swapped into `batch`; empty when nothing is queued, and then
  // `finished` says whether anything can still come.
  void take_outbound(std::vector<Datagram>& batch, bool& finished) {
    std::lock_guard lock(mu);
    for (auto& d : batch)
      if (spare.size() < SPARE_BUFFERS && d.capacity() > 0) spare.push_back(std::move(d));
    batch.clear();
    batch.swap(outbound);
    finished = batch.empty() && outbound_closed;
    if (batch.empty() && !finished) send_idle = true;
  }
  // The send pump is done with a batch: handed over, or refused by the link.
  void sent(std::size_t n) {
    std::lock_guard lock(mu);
    n = std::min(n, unsent);
    unsent -= n;
    backlog_done(n);
  }
  // The send pump's end: later sends fail, and what is still queued is dropped.
  void end_outbound() {
    std::lock_guard lock(mu);
    outbound_ended = true;
    outbound.clear();
    spare.clear();
    backlog_done(unsent);
    unsent = 0;
  }
  void close_outbound() {
    std::unique_lock lock(mu);
    outbound_closed = true;
    const bool wake = std::exchange(send_idle, false);
    lock.unlock();
    if (wake) send_bell->ring();
  }

  // Queues what the receive pump got, in order; false when the socket is gone.
  bool push_inbound(std::vector<Datagram>& batch) {
    std::unique_lock lock(mu);
    if (socket_gone) return false;
    for (auto& d : batch)
      if (!d.empty()) inbound.push_back(std::move(d));
    batch.clear();
    if (!inbound.empty()) wake_reader(lock, false);
    return true;
  }
  // The waiting reader learns whether anything can still come (a closed, drained queue cannot).
  void wake_reader(std::unique_lock<std::mutex>& lock, bool cancelled) {
    if (!readable) return;
    auto h = std::move(readable);
    readable = nullptr;
    const bool ended = cancelled || (inbound_closed && inbound.empty());
    lock.unlock();
    asio::post(ex, [h = std::move(h), ended]() mutable { h(ended); });
  }
  // The receive pump's end: the queue closes and, while the socket exists, the watch is raised.
  void end_inbound() {
    std::unique_lock lock(mu);
    inbound_closed = true;
    std::vector<std::shared_ptr<StopQueue>> w;
    if (!socket_gone) {
      raised = true;
      w = std::move(watchers);
      watchers.clear();
    }
    wake_reader(lock, false);
    for (auto& q : w) q->push(1);
  }
};

}  // namespace detail

namespace {

// Each wake-up hands everything queued to the link in one batch: a burst of QUIC packets costs one
// resumption of the pump, not one per datagram.
asio::awaitable<void> link_send_pump(std::shared_ptr<detail::PacketShared> shared, std::shared_ptr<PacketLink> link) {
  auto bell = shared->send_bell;
  auto stop = shared->stop_send;
  std::vector<Datagram> batch;
  for (;;) {
    bool finished = false;
    shared->take_outbound(batch, finished);
    if (batch.empty()) {
      if (finished) break;
      co_await bell->wait();
      continue;
    }
    if (stop->is_set()) break;
    auto sending = link->send_many(batch);
    auto stopping = stop->wait();
    auto r_race = std::move(sending) || std::move(stopping);
    auto r = co_await std::move(r_race);
    shared->sent(batch.size());
    if (r.index() != 0 || !std::get<0>(r)) break;
  }
  shared->end_outbound();  // later sends on the socket fail with "link closed"
}

// A link with a queue of its own gives a burst at once; a wait (raced against the socket's end)
// only when it holds nothing.
asio::awaitable<void> link_recv_pump(std::shared_ptr<detail::PacketShared> shared, std::shared_ptr<PacketLink> link) {
  // The end is told however the pump ends: also when it is destroyed unfinished (its runtime went
  // while it waited on the link), or a task watching for the link's end would wait for good.
  struct EndInbound {
    std::shared_ptr<detail::PacketShared> shared;
    ~EndInbound() { shared->end_inbound(); }
  } tell_end{shared};
  auto stop = shared->stop_recv;
  std::vector<std::uint8_t> buf(PACKET_RECV_BUFFER, 0);
  std::vector<Datagram> batch;
  for (;;) {
    if (stop->is_set()) break;
    if (link->take_received(batch)) {
      if (!shared->push_inbound(batch)) break;
      // A link that always holds more must not keep this thread from the reader of the queue.
      co_await asio::post(asio::use_awaitable);
      continue;
    }
    auto receiving = link->recv(buf);
    auto stopping = stop->wait();
    auto r_race = std::move(receiving) || std::move(stopping);
    auto r = co_await std::move(r_race);
    if (r.index() != 0) break;
    auto& got = std::get<0>(r);
    if (!got) break;
    if (*got == 0) continue;  // an empty datagram carries nothing for QUIC
    batch.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(*got, buf.size())));
    if (!shared->push_inbound(batch)) break;
  }
}

// Pump tasks end quietly; an exception here would be a fault in a link. Each pump runs on a strand
// of its own: the two sides of its race (the link operation and the stop flag) are spawned on the
// pump's executor, and on a pool's executor the side that finishes first would cancel the other
// while that one is still arming its wait on another thread.
void spawn_pump(asio::any_io_executor ex, asio::awaitable<void> pump) {
  asio::co_spawn(asio::make_strand(ex), std::move(pump), asio::detached);
}

SocketAddress fixed_address(std::string_view text) {
  const auto colon = text.rfind(':');
  return *SocketAddress::parse(text.substr(0, colon), static_cast<std::uint16_t>(std::stoi(std::string(text.substr(colon + 1)))));
}

}  // namespace

PacketSocket::PacketSocket(asio::any_io_executor ex, std::shared_ptr<detail::PacketShared> shared)
    : ex_(std::move(ex)),
      shared_(std::move(shared)),
      local_(fixed_address(PACKET_SOCKET_LOCAL)),
      remote_(fixed_address(PACKET_SOCKET_REMOTE)) {}

std::shared_ptr<PacketSocket> PacketSocket::create(asio::any_io_executor ex, std::shared_ptr<PacketLink> link) {
  auto shared = std::make_shared<detail::PacketShared>();
  shared->ex = ex;
  auto socket = std::make_shared<PacketSocket>(ex, shared);
  spawn_pump(ex, link_send_pump(shared, link));
  spawn_pump(ex, link_recv_pump(shared, std::move(link)));
  return socket;
}

PacketSocket::~PacketSocket() {
  std::vector<std::shared_ptr<StopQueue>> watchers;
  {
    std::unique_lock lock(shared_->mu);
    shared_->socket_gone = true;
    shared_->inbound.clear();
    watchers = std::move(shared_->watchers);
    shared_->watchers.clear();
    shared_->wake_reader(lock, true);
  }
  for (auto& w : watchers) w->close_producers();
  // The send pump drains the queue before it ends: the last datagrams of a connection closed just
  // before its socket went are still on their way. A link that stops taking them stops the pump
  // after LINK_SEND_DRAIN.
  shared_->close_outbound();
  auto limit = std::make_shared<asio::steady_timer>(ex_, LINK_SEND_DRAIN);
  limit->async_wait([limit, stop = shared_->stop_send](const boost::system::error_code&) { stop->set(); });
  shared_->stop_recv->set();
}

std::string PacketSocket::debug_text() const {
  return fmt::format("PacketSocket(local={}, remote={})", local_.to_string(), remote_.to_string());
}

IoResult<void> PacketSocket::try_send(std::span<const std::uint8_t> datagram) {
  if (!shared_->push_outbound(datagram, 0)) return io_fail(IoErrorKind::BrokenPipe, std::string(LINK_CLOSED_TEXT));
  return {};
}

bool wait_link_sends(std::chrono::milliseconds limit) {
  LinkBacklog& b = link_backlog();
  std::unique_lock lock(b.mu);
  return b.drained.wait_for(lock, limit, [&b] { return b.queued.load(std::memory_order_acquire) == 0; });
}

IoResult<std::optional<std::size_t>> PacketSocket::poll_recv(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(shared_->mu);
  if (shared_->inbound.empty()) {
    if (shared_->inbound_closed) return io_fail(IoErrorKind::BrokenPipe, std::string(LINK_CLOSED_TEXT));
    return std::optional<std::size_t>();
  }
  Datagram d = std::move(shared_->inbound.front());
  shared_->inbound.pop_front();
  const std::size_t n = std::min(buffer.size(), d.size());
  std::copy_n(d.begin(), n, buffer.begin());
  return std::optional<std::size_t>(n);
}

void PacketSocket::on_readable(std::move_only_function<void(bool ended)> ready) {
  std::unique_lock lock(shared_->mu);
  shared_->readable = std::move(ready);
  if (!shared_->inbound.empty() || shared_->inbound_closed) shared_->wake_reader(lock, false);
}

void PacketSocket::cancel_readable_wait() {
  std::unique_lock lock(shared_->mu);
  shared_->wake_reader(lock, true);
}

bool PacketSocket::link_closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->raised;
}

asio::awaitable<void> PacketSocket::wait_link_closed() const {
  auto q = StopQueue::create();
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->raised) co_return;
    shared_->watchers.push_back(q);
  }
  auto wait = q->wait();
  co_await std::move(wait);
}

// ---------------------------------------------------------------------------------------------------
// The QUIC endpoint's view of the socket.

namespace {

class PacketDatagramSocket final : public DatagramSocket {
 public:
  explicit PacketDatagramSocket(std::shared_ptr<PacketSocket> socket, asio::any_io_executor ex)
      : socket_(std::move(socket)), ex_(std::move(ex)), local_(socket_->local_address()), remote_(socket_->remote_address()) {}

  SocketAddress local_address() const override { return local_; }

  // Addresses, segment size and the rest are ignored: everything goes over the link.
  std::error_code try_send(const SocketAddress&, const SocketAddress&, std::span<const std::uint8_t> data,
                           std::size_t) override {
    auto s = socket();
    if (!s || !s->try_send(data)) return std::make_error_code(std::errc::broken_pipe);
    return {};
  }
  std::size_t max_segments() const override { return 1; }

  std::expected<Received, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    auto s = socket();
    if (!s) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    auto r = s->poll_recv(buffer);
    if (!r) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    if (!*r) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    return Received{**r, remote_};
  }

  void wait_readable(WaitHandler handler) override {
    auto s = socket();
    if (!s) {
      asio::post(ex_, [h = std::move(handler)]() mutable { h(std::make_error_code(std::errc::operation_canceled)); });
      return;
    }
    s->on_readable([h = std::move(handler)](bool ended) mutable {
      h(ended ? std::make_error_code(std::errc::operation_canceled) : std::error_code{});
    });
  }
  // Never unwritable: QUIC's congestion control alone paces the link.
  void wait_writable(WaitHandler handler) override {
    asio::post(ex_, [h = std::move(handler)]() mutable { h({}); });
  }
  void close() override {
    std::shared_ptr<PacketSocket> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(socket_);
    }
    if (s) s->cancel_readable_wait();
  }

 private:
  std::shared_ptr<PacketSocket> socket() const {
    std::lock_guard lock(mu_);
    return socket_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<PacketSocket> socket_;
  asio::any_io_executor ex_;
  SocketAddress local_;
  SocketAddress remote_;
};

}  // namespace

std::unique_ptr<DatagramSocket> packet_datagram_socket(asio::any_io_executor ex, std::shared_ptr<PacketSocket> socket) {
  return std::make_unique<PacketDatagramSocket>(std::move(socket), std::move(ex));
}

std::shared_ptr<QuicEndpoint> packet_endpoint(asio::any_io_executor ex, std::shared_ptr<PacketSocket> socket,
                                              std::shared_ptr<const QuicServerConfig> server) {
  auto adapter = packet_datagram_socket(ex, std::move(socket));
  return make_quic_endpoint_on(std::move(ex), std::move(adapter), std::move(server));
}

}  // namespace quarn
