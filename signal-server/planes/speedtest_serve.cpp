// The raw speed-test listener: accept loop, connection permits and per-address caps, the PROXY v1
// line of a trusted load balancer, and the TLS handshake before the stream protocol.

#include <sys/socket.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signal-server/state/hub_state.hpp"
#include "signal-server/planes/speedtest.hpp"
#include "signal-server/planes/speedtest_listener.hpp"
#include "transport/https/tcp.hpp"
#include "transport/https/tls_stream.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t PROXY_LINE_MAX = 107;  // stored bytes before the line feed that fail the line
constexpr auto PEEK_PAUSE = std::chrono::milliseconds(5);

struct ConnTable {
  std::mutex mutex;
  std::map<IpAddr, std::uint32_t> counts;  // an entry only while its count is at least 1
  std::atomic<std::uint32_t> live{0};      // connections holding a permit
};

// One admitted connection's permit and, once counted, its address's count.
class SpeedtestConnGuard {
 public:
  explicit SpeedtestConnGuard(std::shared_ptr<ConnTable> table) : table_(std::move(table)) {}
  SpeedtestConnGuard(SpeedtestConnGuard&& o) noexcept : table_(std::move(o.table_)), addr_(std::exchange(o.addr_, {})) {}
  SpeedtestConnGuard& operator=(SpeedtestConnGuard&&) = delete;
  ~SpeedtestConnGuard() {
    if (!table_) return;
    if (addr_) {
      std::lock_guard lock(table_->mutex);
      auto it = table_->counts.find(*addr_);
      if (it != table_->counts.end()) {
        if (it->second <= 1)
          table_->counts.erase(it);
        else
          --it->second;
      }
    }
    table_->live.fetch_sub(1);
  }
  // False when the address already has `cap` connections.
  bool count(const IpAddr& addr, std::uint32_t cap) {
    std::lock_guard lock(table_->mutex);
    auto& n = table_->counts[addr];
    if (n >= cap) {
      if (n == 0) table_->counts.erase(addr);
      return false;
    }
    ++n;
    addr_ = addr;
    return true;
  }

 private:
  std::shared_ptr<ConnTable> table_;
  std::optional<IpAddr> addr_;
};

bool in_fixed_private_set(const IpAddr& ip) {
  static const std::array<ProxyNetwork, 6> nets = {
      ProxyNetwork{*IpAddr::parse("10.0.0.0"), 8},     ProxyNetwork{*IpAddr::parse("127.0.0.0"), 8},
      ProxyNetwork{*IpAddr::parse("172.16.0.0"), 12},  ProxyNetwork{*IpAddr::parse("192.168.0.0"), 16},
      ProxyNetwork{*IpAddr::parse("::1"), 128},        ProxyNetwork{*IpAddr::parse("fc00::"), 7}};
  return inside_any(nets, ip);
}

// Waits until `deadline` or for the socket to be readable; false at the deadline.
asio::awaitable<bool> readable_by(asio::ip::tcp::socket& sock, Clock::time_point deadline) {
  asio::steady_timer timer(sock.get_executor(), deadline);
  auto ready = sock.async_wait(asio::socket_base::wait_read, as_result);
  auto expiry = timer.async_wait(as_result);
  auto which = co_await (std::move(ready) || std::move(expiry));
  co_return which.index() == 0;
}

asio::awaitable<bool> pause_by(asio::any_io_executor ex, Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return false;
  asio::steady_timer timer(ex, std::min(deadline, Clock::now() + PEEK_PAUSE));
  co_await timer.async_wait(as_result);
  co_return Clock::now() < deadline;
}

bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::optional<IpAddr> proxy_v1_source(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  while (true) {
    const auto sp = line.find(' ');
    fields.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (fields.size() < 3) return std::nullopt;
  return IpAddr::parse(fields[2]);
}

bool speedtest_proxy_trusted(const IpAddr& peer, std::span<const ProxyNetwork> trusted_proxies) {
  if (trusted_proxies.empty()) return in_fixed_private_set(peer);
  return inside_any(trusted_proxies, peer);
}

namespace {

// Peeks for "PROXY " and, when it is there, consumes the line; anything else is left for TLS.
asio::awaitable<Result<std::optional<IpAddr>>> read_proxy_v1(asio::ip::tcp::socket& sock, Clock::time_point deadline) {
  constexpr std::string_view prefix = "PROXY ";
  const int fd = sock.native_handle();
  const auto ex = sock.get_executor();
  char buf[PROXY_LINE_MAX + 1];
  if (!co_await readable_by(sock, deadline)) co_return fail(ErrorKind::Timeout, "timed out");
  for (;;) {
    const ssize_t n = ::recv(fd, buf, prefix.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return std::nullopt;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(ErrorKind::Io, std::strerror(errno));
    const auto got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    if (std::string_view(buf, got) != prefix.substr(0, got)) co_return std::nullopt;
    if (got == prefix.size()) break;
    if (peer_closed(fd)) co_return std::nullopt;  // a short match and then the end: TLS fails on it
    auto pause = pause_by(ex, deadline);
    if (!co_await std::move(pause)) co_return fail(ErrorKind::Timeout, "timed out");
  }
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(ErrorKind::Io, std::strerror(errno));
    const auto got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    // A line feed after at most 106 stored bytes ends the line.
    const auto* lf = static_cast<const char*>(std::memchr(buf, '\n', std::min(got, PROXY_LINE_MAX)));
    if (lf != nullptr) {
      const auto len = static_cast<std::size_t>(lf - buf);
      if (::recv(fd, buf, len + 1, MSG_DONTWAIT) != static_cast<ssize_t>(len + 1)) co_return fail(ErrorKind::Io, "read");
      co_return proxy_v1_source(std::string_view(buf, len));
    }
    if (got >= PROXY_LINE_MAX) co_return fail(ErrorKind::Invalid, "PROXY v1 line too long");
    if (n == 0 || peer_closed(fd)) co_return fail(ErrorKind::Closed, "early eof");
    auto pause = pause_by(ex, deadline);
    if (!co_await std::move(pause)) co_return fail(ErrorKind::Timeout, "timed out");
  }
}

asio::awaitable<void> speedtest_tcp_conn(asio::ip::tcp::socket sock, SpeedtestConnGuard guard, SslCtxPtr tls,
                                         std::shared_ptr<HubState> state, SpeedtestTcpOptions options) {
  tune_tcp_socket(sock.native_handle(), false);
  boost::system::error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  const auto peer_ip = IpAddr::parse(peer.address().to_string());
  if (!peer_ip) co_return;
  IpAddr client = peer_ip->unmapped();
  auto limits = state->speedtest_limits;
  const auto& t = limits->timings;
  if (speedtest_proxy_trusted(client, state->hub_config.trusted_proxies)) {
    auto source = co_await read_proxy_v1(sock, Clock::now() + t.header_limit);
    if (!source) co_return;
    if (*source) client = (*source)->unmapped();
  }
  if (!guard.count(client, options.max_conns_per_addr)) co_return;

  TcpSocket raw(sock.release(ec));
  if (ec) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now() + t.header_limit);
  auto shake = TlsStream::handshake(std::move(raw), tls, TlsStream::Role::Server, std::nullopt);
  auto expiry = timer.async_wait(as_result);
  auto done = co_await (std::move(shake) || std::move(expiry));
  if (done.index() != 0 || !std::get<0>(done)) co_return;
  std::shared_ptr<TlsStream> tls_stream = std::move(*std::get<0>(done));
  auto halves = make_tls_halves(tls_stream);
  std::weak_ptr<TlsStream> weak = tls_stream;
  SpeedtestStream stream{std::move(halves.recv), std::move(halves.send), [weak] {
                           if (auto s = weak.lock()) ::shutdown(s->fd(), SHUT_RDWR);
                         }};
  auto serve = serve_speedtest_stream(stream, client, limits);
  co_await std::move(serve);
  // An operation still running past its bound ends now, and the last holder closes the socket.
  ::shutdown(tls_stream->fd(), SHUT_RDWR);
}

asio::awaitable<void> speedtest_tcp_accept_loop(asio::ip::tcp::acceptor acceptor, SslCtxPtr tls,
                                                std::shared_ptr<HubState> state, SpeedtestTcpOptions options) {
  auto table = std::make_shared<ConnTable>();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(as_result);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(as_result);
      continue;
    }
    if (table->live.fetch_add(1) >= options.max_conns) {
      table->live.fetch_sub(1);
      continue;  // `peer` closes here, before a byte is read
    }
    SpeedtestConnGuard guard(table);
    // Its own strand: the handshake's time limit and the handshake never run on two threads at once.
    asio::co_spawn(asio::make_strand(ex), speedtest_tcp_conn(std::move(peer), std::move(guard), tls, state, options), asio::detached);
  }
}

}  // namespace

void speedtest_tcp_serve(asio::any_io_executor ex, ListenSocket socket, SslCtxPtr tls, std::shared_ptr<HubState> state,
                         SpeedtestTcpOptions options) {
  const auto protocol = socket.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(protocol, socket.fd(), ec);
  if (ec) {
    std::fprintf(stderr, "quarn-signal: speedtest tcp: %s\n", ec.message().c_str());
    return;  // the socket closes with `socket`
  }
  (void)socket.release();
  asio::co_spawn(ex, speedtest_tcp_accept_loop(std::move(acceptor), std::move(tls), std::move(state), options),
                 asio::detached);
}

}  // namespace quarn::hub
