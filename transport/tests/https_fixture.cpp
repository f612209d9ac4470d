#include "transport/tests/https_fixture.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace quarn::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

PairingToken token_of(std::uint8_t fill) {
  PairingToken t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(fill + i);
  return t;
}

Peers Peers::make() {
  Peers p;
  p.dialer = make_self_signed_cert().value();
  p.listener = make_self_signed_cert().value();
  p.client_ctx = tls_client_config(p.dialer, p.listener.fingerprint, build_crypto_provider(CipherPolicy{})).value();
  p.server_ctx = tls_server_config(p.listener, p.dialer.fingerprint, build_crypto_provider(CipherPolicy{})).value();
  return p;
}

std::function<void(std::string_view)> LogLines::sink() {
  auto s = s_;
  return [s](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(line);
    s->cv.notify_all();
  };
}

bool LogLines::wait_for(const std::string& part, std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] {
    for (const auto& l : s_->lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

std::size_t LogLines::count(const std::string& part) const {
  std::lock_guard lock(s_->mu);
  std::size_t n = 0;
  for (const auto& l : s_->lines) n += l.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> LogLines::all() const {
  std::lock_guard lock(s_->mu);
  return s_->lines;
}

std::unique_ptr<ListenerRig> ListenerRig::make(Runtime& rt, const Peers& peers, const PairingToken& token,
                                               HttpsTimings timings) {
  auto rig = std::make_unique<ListenerRig>();
  auto [control_tx, control_rx] = make_channel<ControlHandOver>(128);
  auto [bi_tx, bi_rx] = make_channel<BiStream>(128);
  auto [uni_tx, uni_rx] = make_channel<UniHandOver>(128);
  rig->control = std::move(control_rx);
  rig->bi = std::move(bi_rx);
  rig->uni = std::move(uni_rx);
  rig->ctx = std::make_shared<ListenerContext>();
  rig->ctx->executor = rt.executor();
  rig->ctx->tls = peers.server_ctx;
  rig->ctx->token = token;
  rig->ctx->control = std::move(control_tx);
  rig->ctx->bi = std::move(bi_tx);
  rig->ctx->uni = std::move(uni_tx);
  rig->ctx->timings = timings;
  rig->ctx->log = rig->log.sink();
  return rig;
}

void ListenerRig::start_accept_loop(Runtime& rt) {
  auto sock = listen_tcp_dual_stack(0);
  ASSERT_TRUE(sock.has_value()) << sock.error().message;
  port = sock->local_address().port();
  tasks.spawn(rt.executor(), https_path_task(std::move(*sock), ctx));
}

void ListenerRig::start_park(Runtime& rt, const SocketAddress& relay) {
  tasks.spawn(rt.executor(), https_relay_park_task(relay, ctx));
}

// ---- stub relay ----

struct StubRelay::Impl : std::enable_shared_from_this<Impl> {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::map<PairingToken, std::deque<std::shared_ptr<tcp::socket>>> waiting[2];
  std::vector<std::weak_ptr<tcp::socket>> all;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> paired{0};
  std::atomic<bool> drop_all{false};
  mutable std::mutex mu;  // guards the maps for readers off the strand

  Impl(asio::any_io_executor ex, const std::string& ip)
      : strand(asio::make_strand(ex)), acceptor(strand, tcp::endpoint(asio::ip::make_address(ip), 0)) {}

  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), as_result);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), as_result);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Static with its own reference: a handshake read that completes as the relay is torn down must
  // still find the tables.
  static asio::awaitable<void> handle(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> s) {
    Impl& relay = *self;
    std::array<std::uint8_t, RELAY_HANDSHAKE_SIZE> h{};
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(h), as_result);
    if (ec || std::memcmp(h.data(), "QRNR", 4) != 0 || h[4] != 1 || h[5] > 1 || relay.drop_all) co_return;
    PairingToken key;
    std::memcpy(key.data(), h.data() + 6, key.size());
    const int role = h[5];
    std::shared_ptr<tcp::socket> partner;
    {
      std::lock_guard lock(relay.mu);
      auto& others = relay.waiting[1 - role][key];
      while (!others.empty() && !partner) {
        partner = others.front();
        others.pop_front();
        if (!partner->is_open()) partner.reset();
      }
      if (!partner) {
        relay.waiting[role][key].push_back(s);
        co_return;
      }
    }
    ++relay.paired;
    asio::co_spawn(relay.strand, pipe(s, partner), asio::detached);
    asio::co_spawn(relay.strand, pipe(partner, s), asio::detached);
  }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    for (;;) {
      auto s = std::make_shared<tcp::socket>(strand);
      auto [ec] = co_await acceptor.async_accept(*s, as_result);
      if (ec) co_return;
      ++accepted;
      {
        std::lock_guard lock(mu);
        all.push_back(s);
      }
      asio::co_spawn(strand, handle(self, s), asio::detached);
    }
  }
};

StubRelay::StubRelay(Runtime& rt, const std::string& ip) : impl_(std::make_shared<Impl>(rt.executor(), ip)) {
  asio::co_spawn(impl_->strand, impl_->serve(), asio::detached);
}

StubRelay::~StubRelay() {
  std::promise<void> done;
  asio::post(impl_->strand, [impl = impl_, &done] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::lock_guard lock(impl->mu);
    for (auto& w : impl->all)
      if (auto s = w.lock()) s->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

SocketAddress StubRelay::address() const {
  const auto ep = impl_->acceptor.local_endpoint();
  return *SocketAddress::parse(ep.address().to_string(), ep.port());
}
std::size_t StubRelay::connections() const { return impl_->accepted; }
std::size_t StubRelay::pairings() const { return impl_->paired; }
void StubRelay::set_drop_all(bool drop) { impl_->drop_all = drop; }
std::size_t StubRelay::waiting(std::uint8_t role) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, q] : impl_->waiting[role])
    for (const auto& s : q) n += s->is_open();
  return n;
}

// ---- preamble recorder ----

struct PreambleRecorder::Impl : std::enable_shared_from_this<Impl> {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  TlsContext ctx;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Preamble> seen;
  std::vector<std::shared_ptr<TlsStream>> held;
  std::vector<TcpSocket> held_silent;
  bool silent = false;

  Impl(asio::any_io_executor ex, TlsContext c)
      : strand(asio::make_strand(ex)), acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        ctx(std::move(c)) {}

  // `keep` holds the recorder for as long as a handshake or read of it may still run: the recorder
  // can be dropped while one is under way.
  asio::awaitable<void> handle([[maybe_unused]] std::shared_ptr<Impl> keep, TcpSocket s) {
    auto tls = co_await TlsStream::handshake(std::move(s), ctx, TlsStream::Role::Server, std::nullopt);
    if (!tls) co_return;
    Preamble p{};
    std::size_t got = 0;
    while (got < p.size()) {
      auto n = co_await (*tls)->read(std::span<std::uint8_t>(p).subspan(got));
      if (!n || *n == 0) co_return;
      got += *n;
    }
    std::lock_guard lock(mu);
    seen.push_back(p);
    held.push_back(*tls);
    cv.notify_all();
  }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    for (;;) {
      tcp::socket s(strand);
      auto [ec] = co_await acceptor.async_accept(s, as_result);
      if (ec) co_return;
      boost::system::error_code ignored;
      TcpSocket raw(s.release(ignored));
      {
        std::lock_guard lock(mu);
        if (silent) {
          held_silent.push_back(std::move(raw));
          cv.notify_all();
          continue;
        }
      }
      asio::co_spawn(asio::make_strand(acceptor.get_executor()), self->handle(self, std::move(raw)), asio::detached);
    }
  }
};

PreambleRecorder::PreambleRecorder(Runtime& rt, const Peers& peers)
    : impl_(std::make_shared<Impl>(rt.executor(), peers.server_ctx)) {
  asio::co_spawn(impl_->strand, impl_->serve(), asio::detached);
}

PreambleRecorder::~PreambleRecorder() {
  std::promise<void> done;
  asio::post(impl_->strand, [impl = impl_, &done] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
  std::lock_guard lock(impl_->mu);
  impl_->held.clear();
  impl_->held_silent.clear();
}

void PreambleRecorder::set_silent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

std::size_t PreambleRecorder::silent_accepts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held_silent.size();
}

std::size_t PreambleRecorder::silent_hung_up() const {
  std::lock_guard lock(impl_->mu);
  std::size_t closed = 0;
  for (const TcpSocket& s : impl_->held_silent) {
    // Read past whatever the dialer sent; the end of the stream (or a reset) is its close.
    std::array<std::uint8_t, 4096> sink{};
    ssize_t n = 0;
    while ((n = ::recv(s.fd(), sink.data(), sink.size(), MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

SocketAddress PreambleRecorder::address() const {
  return *SocketAddress::parse("127.0.0.1", impl_->acceptor.local_endpoint().port());
}

std::vector<Preamble> PreambleRecorder::preambles() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool PreambleRecorder::wait_for(std::size_t n) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->seen.size() >= n; });
}

}  // namespace quarn::testing
