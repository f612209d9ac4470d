#include "nat/socket.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/core.h>

#include "signal/detail/queue.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

using Datagram = std::vector<std::uint8_t>;
using DatagramQueue = detail::AsyncQueue<Datagram>;
using StopQueue = detail::AsyncQueue<int>;

namespace {

// Datagrams queued on the packet sockets of the process and not yet handed to their links.
struct LinkBacklog {
  std::mutex mu;
  std::condition_variable drained;
  std::size_t queued = 0;
};

LinkBacklog& link_backlog() {
  static LinkBacklog backlog;
  return backlog;
}

void backlog_add() {
  LinkBacklog& b = link_backlog();
  std::lock_guard lock(b.mu);
  ++b.queued;
}

void backlog_done(std::size_t n) {
  if (n == 0) return;
  LinkBacklog& b = link_backlog();
  std::lock_guard lock(b.mu);
  b.queued -= std::min(n, b.queued);
  if (b.queued == 0) b.drained.notify_all();
}

}  // namespace

namespace detail {

// What the socket and its two pumps share; the pumps never hold the socket itself.
struct PacketShared {
  asio::any_io_executor ex;
  std::shared_ptr<DatagramQueue> outbound = DatagramQueue::create();
  std::shared_ptr<StopQueue> stop_send = StopQueue::create();
  std::shared_ptr<StopQueue> stop_recv = StopQueue::create();

  std::mutex mu;  // guards the rest; never held across a wait
  std::deque<Datagram> inbound;
  bool inbound_closed = false;
  bool socket_gone = false;
  std::move_only_function<void(bool)> readable;
  bool raised = false;
  std::vector<std::shared_ptr<StopQueue>> watchers;
  std::size_t unsent = 0;  // datagrams queued on `outbound` or being handed to the link

  // Queues one datagram for the send pump; false once the pump has ended (or the socket went).
  bool push_outbound(std::span<const std::uint8_t> datagram) {
    std::lock_guard lock(mu);
    if (!outbound->push(Datagram(datagram.begin(), datagram.end()))) return false;
    ++unsent;
    backlog_add();
    return true;
  }
  // The send pump is done with one datagram: handed over, or refused by the link.
  void sent_one() {
    std::lock_guard lock(mu);
    if (unsent > 0) --unsent;
    backlog_done(1);
  }
  // The send pump's end: later sends fail, and what is still queued is dropped.
  void end_outbound() {
    std::lock_guard lock(mu);
    outbound->close_consumer();
    backlog_done(unsent);
    unsent = 0;
  }

  // False when the socket is gone.
  bool push_inbound(Datagram d) {
    std::unique_lock lock(mu);
    if (socket_gone) return false;
    inbound.push_back(std::move(d));
    wake_reader(lock, false);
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

asio::awaitable<void> link_send_pump(std::shared_ptr<detail::PacketShared> shared, std::shared_ptr<PacketLink> link) {
  auto out = shared->outbound;
  auto stop = shared->stop_send;
  for (;;) {
    auto next = out->try_pop();
    if (!next) {
      if (out->finished()) break;
      auto wait = out->wait();
      co_await std::move(wait);
      continue;
    }
    auto sending = link->send(*next);
    auto stopping = stop->wait();
    auto r_race = std::move(sending) || std::move(stopping);
    auto r = co_await std::move(r_race);
    shared->sent_one();
    if (r.index() != 0 || !std::get<0>(r)) break;
  }
  shared->end_outbound();  // later sends on the socket fail with "link closed"
}

asio::awaitable<void> link_recv_pump(std::shared_ptr<detail::PacketShared> shared, std::shared_ptr<PacketLink> link) {
  auto stop = shared->stop_recv;
  std::vector<std::uint8_t> buf(PACKET_RECV_BUFFER, 0);
  for (;;) {
    auto receiving = link->recv(buf);
    auto stopping = stop->wait();
    auto r_race = std::move(receiving) || std::move(stopping);
    auto r = co_await std::move(r_race);
    if (r.index() != 0) break;
    auto& got = std::get<0>(r);
    if (!got) break;
    if (*got == 0) continue;  // an empty datagram carries nothing for QUIC
    Datagram d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(*got, buf.size())));
    if (!shared->push_inbound(std::move(d))) break;
  }
  shared->end_inbound();
}

// Pump tasks end quietly; an exception here would be a fault in a link.
void spawn_pump(asio::any_io_executor ex, asio::awaitable<void> pump) {
  asio::co_spawn(ex, std::move(pump), asio::detached);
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
  shared_->outbound->close_producers();
  auto limit = std::make_shared<asio::steady_timer>(ex_, LINK_SEND_DRAIN);
  limit->async_wait([limit, stop = shared_->stop_send](const boost::system::error_code&) { stop->close_producers(); });
  shared_->stop_recv->close_producers();
}

std::string PacketSocket::debug_text() const {
  return fmt::format("PacketSocket(local={}, remote={})", local_.to_string(), remote_.to_string());
}

IoResult<void> PacketSocket::try_send(std::span<const std::uint8_t> datagram) {
  if (!shared_->push_outbound(datagram)) return io_fail(IoErrorKind::BrokenPipe, std::string(LINK_CLOSED_TEXT));
  return {};
}

bool wait_link_sends(std::chrono::milliseconds limit) {
  LinkBacklog& b = link_backlog();
  std::unique_lock lock(b.mu);
  return b.drained.wait_for(lock, limit, [&b] { return b.queued == 0; });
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
