#include "transport/quic_endpoint.hpp"

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "core/one_thread_executor.hpp"
#include "core/random.hpp"
#include "transport/detail/quic_engine.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {

namespace asio = boost::asio;
using detail::ConnState;
using detail::EndpointState;

namespace {

Result<UdpSocket> bind_wildcard(int family) {
  UdpSocket sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!sock.valid()) return fail(ErrorKind::Io, std::error_code(errno, std::system_category()).message());
  if (family == AF_INET6) {
    const int off = 0;
    if (::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return fail(ErrorKind::Io, std::error_code(errno, std::system_category()).message());
    }
  }
  const SocketAddress any = family == AF_INET6 ? SocketAddress::ipv6_any() : SocketAddress::ipv4_any();
  if (::bind(sock.fd(), any.data(), any.size()) != 0) {
    return fail(ErrorKind::Io, std::error_code(errno, std::system_category()).message());
  }
  if (const std::error_code ec = set_nonblocking(sock.fd())) return fail(ErrorKind::Io, ec.message());
  return sock;
}

// Ends what an endpoint still holds when its runtime goes: every connection (nothing is sent),
// every task waiting on one (its resumption is posted to a context that no longer runs, and so is
// destroyed with the rest) and the socket. A connection still open or closing at that moment held
// its endpoint, and the tasks waiting on it held the connection, for good.
void end_for_shutdown(EndpointState& st) {
  std::vector<std::shared_ptr<ConnState>> live;
  std::deque<std::shared_ptr<ConnState>> unclaimed;
  {
    // The waiters are called once the lock is let go: their contexts may already be shut down.
    detail::HeldWakes woken;
    std::lock_guard lock(st.mu);
    for (auto& [key, c] : st.by_cid) {
      if (std::find(live.begin(), live.end(), c) == live.end()) live.push_back(c);
    }
    for (auto& c : live) c->end("closed");
    unclaimed.swap(st.accepted);
    st.flush_later.clear();
    st.tx_pending.reset();
    if (!st.closed) {
      st.closed = true;
      st.socket->close();
    }
    st.accept_wait.wake_all();
  }
  live.clear();  // connections may end here, outside the lock
  unclaimed.clear();
}

// The endpoints made on one execution context, ended by the context's shutdown.
struct LiveEndpoints {
  std::mutex mutex;
  bool ended = false;
  std::vector<std::weak_ptr<EndpointState>> endpoints;

  void add(const std::shared_ptr<EndpointState>& st) {
    std::lock_guard lock(mutex);
    if (ended) return;
    std::erase_if(endpoints, [](const auto& w) { return w.expired(); });
    endpoints.push_back(st);
  }
  void end_all() {
    std::vector<std::shared_ptr<EndpointState>> live;
    {
      std::lock_guard lock(mutex);
      ended = true;
      for (auto& w : endpoints)
        if (auto st = w.lock()) live.push_back(std::move(st));
      endpoints.clear();
    }
    for (auto& st : live) end_for_shutdown(*st);
  }
};

class QuicEndpointService final : public asio::execution_context::service {
 public:
  using key_type = QuicEndpointService;
  static inline asio::execution_context::id id;
  explicit QuicEndpointService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  LiveEndpoints& live() { return live_; }

 private:
  void shutdown() override { live_.end_all(); }
  LiveEndpoints live_;
};

std::shared_ptr<QuicEndpoint> endpoint_on_strand(asio::strand<asio::any_io_executor> strand,
                                                 std::unique_ptr<DatagramSocket> socket,
                                                 std::shared_ptr<const QuicServerConfig> server) {
  // After the strand: the context shuts its services down newest first, so the endpoints end while
  // the strands can still take (and later destroy) the resumptions of their waiting tasks.
  LiveEndpoints& live =
      asio::use_service<QuicEndpointService>(asio::query(strand.get_inner_executor(), asio::execution::context)).live();
  auto st = std::make_shared<EndpointState>(std::move(strand));
  st->local = socket->local_address();
  st->socket = std::move(socket);
  st->server = std::move(server);
  random_bytes(st->reset_key);
  st->rx_buf.resize(65536);
  st->tx_buf.resize(64 * std::size_t{QUIC_MAX_UDP_PAYLOAD});
  auto endpoint = std::make_shared<QuicEndpoint>(st);
  live.add(st);
  st->start();
  return endpoint;
}

Result<std::shared_ptr<QuicEndpoint>> endpoint_over(asio::any_io_executor ex, UdpSocket sock,
                                                    std::shared_ptr<const QuicServerConfig> server) {
  set_udp_buffers(sock.fd());
  // On a thread of its own when the runtime has several, and the socket's readiness comes on the
  // endpoint's strand itself: no hop before a datagram is read.
  auto strand = asio::make_strand(one_thread_executor(ex));
  auto socket = make_udp_datagram_socket(strand, std::move(sock), quic_endpoint_config().segmentation_offload);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return endpoint_on_strand(std::move(strand), std::move(*socket), std::move(server));
}

}  // namespace

QuicEndpoint::QuicEndpoint(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->handles;
}

QuicEndpoint::~QuicEndpoint() {
  std::deque<std::shared_ptr<ConnState>> unclaimed;
  std::vector<std::shared_ptr<ConnState>> attempts;
  {
    std::lock_guard lock(state_->mu);
    --state_->handles;
    if (state_->handles == 0) {
      // Attempts still in their handshake could never be accepted now; each one holds the endpoint,
      // so left alone they would keep it (and its socket) alive until their own time-out.
      for (auto& [key, c] : state_->by_cid) {
        if (c->is_server && !c->handed_out && std::find(attempts.begin(), attempts.end(), c) == attempts.end())
          attempts.push_back(c);
      }
      for (auto& c : attempts) c->close_local(0, {}, "closed");
      unclaimed.swap(state_->accepted);
      for (auto& c : unclaimed) c->close_local(0, {}, "closed");
      state_->maybe_close_socket();
    }
  }
}

void QuicEndpoint::close() {
  std::vector<std::shared_ptr<ConnState>> live;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [key, c] : state_->by_cid) {
      if (std::find(live.begin(), live.end(), c) == live.end()) live.push_back(c);
    }
    for (auto& c : state_->accepted) live.push_back(c);
    for (auto& c : live) c->close_local(0, {}, "closed");
    if (!state_->closed) {
      state_->closed = true;
      state_->socket->close();
    }
    state_->accept_wait.wake_all();
  }
  live.clear();  // connections may end here, outside the lock
}

SocketAddress QuicEndpoint::local_address() const { return state_->local; }

asio::any_io_executor QuicEndpoint::executor() const { return state_->strand; }

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(
    SocketAddress peer, std::shared_ptr<const QuicClientConfig> config) const {
  auto ep = state_;
  std::shared_ptr<ConnState> c;
  {
    std::lock_guard lock(ep->mu);
    auto dialed = ep->dial(peer, *config);
    if (!dialed) co_return std::unexpected(std::move(dialed.error()));
    c = std::move(*dialed);
  }
  auto finished = [&c]() -> std::optional<Result<void>> {
    if (c->close_text) return std::unexpected(c->closed_error());
    // Confirmed, not just completed: a server that refuses our certificate answers only after our
    // side of the handshake has finished, and the dial must see that refusal.
    if (c->handshake_done && c->handshake_confirmed) return Result<void>{};
    return std::nullopt;
  };
  auto op = detail::retry_until_cancelled<Result<void>>(ep->mu, c->state_wait, finished);
  auto done = co_await std::move(op);
  if (!done) {
    // The dialling task gave up (a lost race, a dropped set-up): end the attempt so it holds nothing.
    std::lock_guard lock(ep->mu);
    c->close_local(0, {}, "cancelled");
    co_return fail(ErrorKind::Cancelled, "quic connect: cancelled");
  }
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return std::make_shared<QuicConnection>(std::move(c));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() const {
  auto ep = state_;
  if (!ep->server) co_return fail(ErrorKind::Other, "endpoint: no server configuration");
  auto next = [&ep]() -> std::optional<Result<std::shared_ptr<ConnState>>> {
    if (!ep->accepted.empty()) {
      auto c = std::move(ep->accepted.front());
      ep->accepted.pop_front();
      // A handshake that failed is a broken attempt; Closed is kept for the endpoint itself closing.
      if (!c->handshake_done) return fail(ErrorKind::ConnectionLost, *c->close_text);
      return c;
    }
    if (ep->closed) return fail(ErrorKind::Closed, "endpoint closed");
    return std::nullopt;
  };
  auto op = detail::retry_until_cancelled<Result<std::shared_ptr<ConnState>>>(ep->mu, ep->accept_wait, next);
  auto c = co_await std::move(op);
  if (!c) co_return fail(ErrorKind::Cancelled, "quic accept: cancelled");
  if (!*c) co_return std::unexpected(std::move(c->error()));
  co_return std::make_shared<QuicConnection>(std::move(**c));
}

std::shared_ptr<QuicEndpoint> make_quic_endpoint_on(asio::any_io_executor ex, std::unique_ptr<DatagramSocket> socket,
                                                    std::shared_ptr<const QuicServerConfig> server) {
  return endpoint_on_strand(asio::make_strand(std::move(ex)), std::move(socket), std::move(server));
}

Result<std::shared_ptr<QuicEndpoint>> make_quic_endpoint(asio::any_io_executor ex,
                                                         const std::optional<LocalInterface>& local) {
  if (local) {
    auto sock = bind_udp_on_interface(*local);
    if (!sock) return std::unexpected(std::move(sock.error()));
    return endpoint_over(ex, std::move(*sock), nullptr);
  }
  auto dual = bind_wildcard(AF_INET6);
  if (dual) return endpoint_over(ex, std::move(*dual), nullptr);
  auto v4 = bind_wildcard(AF_INET);
  if (!v4) return std::unexpected(std::move(v4.error()));
  return endpoint_over(ex, std::move(*v4), nullptr);
}

Result<std::shared_ptr<QuicEndpoint>> prepare_udp_socket(asio::any_io_executor ex, UdpSocket socket,
                                                         std::shared_ptr<const QuicServerConfig> server) {
  if (const std::error_code ec = set_nonblocking(socket.fd())) return fail(ErrorKind::Io, ec.message());
  return endpoint_over(ex, std::move(socket), std::move(server));
}

}  // namespace quarn
