#include "transport/https/listener.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/async/limit.hpp"
#include "core/notices.hpp"
#include "transport/https/dial.hpp"

namespace quarn {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void say(const ListenerContext& ctx, std::string_view line, LineLevel level = LineLevel::User) {
  if (ctx.log) {
    ctx.log.write(level, line);
  } else {
    write_notice(line, level);
  }
}

void say_detail(const ListenerContext& ctx, std::string_view line) { say(ctx, line, LineLevel::Detail); }

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::shared_ptr<PermitPool> PermitPool::create(std::size_t permits) {
  return std::shared_ptr<PermitPool>(new PermitPool(permits));
}

std::shared_ptr<void> PermitPool::try_take() {
  std::size_t n = free_.load();
  do {
    if (n == 0) return nullptr;
  } while (!free_.compare_exchange_weak(n, n - 1));
  auto self = shared_from_this();
  return std::shared_ptr<void>(static_cast<void*>(self.get()), [self](void*) { self->free_.fetch_add(1); });
}

struct ListenerTaskGuard::Task {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> ended{false};
  explicit Task(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
};

ListenerTaskGuard& ListenerTaskGuard::operator=(ListenerTaskGuard&& other) noexcept {
  if (this != &other) {
    stop();
    tasks_ = std::move(other.tasks_);
  }
  return *this;
}

ListenerTaskGuard::~ListenerTaskGuard() { stop(); }

void ListenerTaskGuard::spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  auto t = std::make_shared<Task>(std::move(ex));
  asio::co_spawn(t->strand, std::move(task),
                 asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr) { t->ended = true; }));
  tasks_.push_back(std::move(t));
}

void ListenerTaskGuard::stop() {
  for (auto& t : tasks_) {
    // The signal belongs to the task's strand: emit it there.
    asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
  }
  tasks_.clear();
}

bool ListenerTaskGuard::all_ended() const {
  for (const auto& t : tasks_)
    if (!t->ended) return false;
  return true;
}

asio::awaitable<void> admit_https_connection(std::shared_ptr<TlsStream> stream,
                                             std::shared_ptr<const ListenerContext> ctx) {
  Preamble raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    auto n = co_await stream->read(std::span<std::uint8_t>(raw).subspan(got));
    if (!n || *n == 0) {
      // An admission cut off by its time limit ends silently.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none)
        say_detail(*ctx, "[https] accepted connection closed before its preamble; dropping\n");
      co_return;
    }
    got += *n;
  }
  const auto checked = check_preamble(raw, ctx->token);
  if (const auto* refused = std::get_if<PreambleRefused>(&checked)) {
    ++ctx->counters->preambles_refused;
    say_detail(*ctx,
               fmt::format("[https] dropping an accepted connection: {} (stale dial from an earlier pairing attempt?)\n",
                           refused->reason));
    (void)co_await stream->shutdown();
    co_return;
  }
  const auto ok = std::get<PreambleOk>(checked);

  if (ok.kind == KIND_BIDI && ok.index == 0) {
    auto keying = stream->export_keying();
    if (!keying) {
      say(*ctx, "[https] control connection: keying-material export failed; dropping\n");
      co_return;
    }
    ControlHandOver hand{make_tls_halves(stream), stream, *keying, stream->peer_address()};
    auto sender = ctx->control;
    const bool queued = co_await sender.send(std::move(hand));
    if (!queued) say_detail(*ctx, "[https] a control connection arrived after its pairing phase ended; dropping\n");
    co_return;
  }
  if (ok.kind == KIND_BIDI) {
    auto permit = ctx->live->try_take();
    if (!permit) {
      ++ctx->counters->over_live_cap;
      say(*ctx, fmt::format("[https] at the live data-connection cap ({}); dropping\n", HTTPS_LIVE_DATA_CAP));
      (void)co_await stream->shutdown();
      co_return;
    }
    BiStream halves = make_tls_halves(stream, std::move(permit));
    auto sender = ctx->bi;
    const bool queued = co_await sender.send(std::move(halves));
    if (queued) ++ctx->counters->data_admitted;
    else say_detail(*ctx, "[https] a data connection arrived after its session ended; dropping\n");
    co_return;
  }
  auto sender = ctx->uni;
  UniHandOver half = make_tls_recv_half(stream);
  if (co_await sender.send(std::move(half))) ++ctx->counters->data_admitted;
}

asio::awaitable<void> https_accept_task(TcpSocket socket, std::shared_ptr<void> admission_permit,
                                        std::shared_ptr<const ListenerContext> ctx) {
  auto admit = [](TcpSocket s, std::shared_ptr<const ListenerContext> c) -> asio::awaitable<bool> {
    auto tls = co_await TlsStream::handshake(std::move(s), c->tls, TlsStream::Role::Server, std::nullopt);
    if (!tls) {
      ++c->counters->handshakes_failed;  // handshake and pin failures are dropped without a line
      co_return false;
    }
    co_await admit_https_connection(std::move(*tls), c);
    co_return true;
  };
  auto work = admit(std::move(socket), ctx);
  const auto admitted = co_await detail::with_limit(ctx->timings.admission_limit, std::move(work));
  if (!admitted) ++ctx->counters->admissions_timed_out;
  admission_permit.reset();
}

asio::awaitable<void> https_path_task(TcpSocket listener, std::shared_ptr<const ListenerContext> ctx) {
  const auto ex = co_await asio::this_coro::executor;
  const int family = listener.local_address().family();
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.fd(), ec);
  if (ec) co_return;
  listener.release();

  auto admissions = PermitPool::create(HTTPS_MAX_ADMISSIONS);
  unsigned errors = 0;
  for (;;) {
    boost::system::error_code accept_ec;
    tcp::socket accepted(ctx->executor);
    if (ctx->accept_fault && ctx->accept_fault()) {
      accept_ec = asio::error::connection_aborted;
    } else {
      auto [aec, s] = co_await acceptor.async_accept(ctx->executor, asio::as_tuple(asio::use_awaitable));
      accept_ec = aec;
      accepted = std::move(s);
    }
    if (accept_ec) {
      if (accept_ec == asio::error::operation_aborted) co_return;
      if (++errors >= HTTPS_MAX_ACCEPT_ERRORS) co_return;
      co_await pause_for(ctx->timings.accept_pause);
      continue;
    }
    errors = 0;
    ++ctx->counters->accepted;
    auto permit = admissions->try_take();
    if (!permit) {
      ++ctx->counters->over_admissions;
      continue;  // `accepted` closes here
    }
    TcpSocket sock(accepted.release(ec));
    if (ec) continue;
    tune_tcp_socket(sock.fd(), false);
    asio::co_spawn(asio::make_strand(ctx->executor), https_accept_task(std::move(sock), std::move(permit), ctx),
                   asio::detached);
  }
}

std::chrono::milliseconds park_retry_pause(const HttpsTimings& timings, std::uint32_t unreached_in_a_row) {
  const auto longest = std::max(timings.park_retry, timings.park_retry_max);
  auto pause = timings.park_retry;
  for (std::uint32_t i = 1; i < unreached_in_a_row && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

asio::awaitable<void> https_relay_park_task(SocketAddress relay, std::shared_ptr<const ListenerContext> ctx) {
  using Clock = std::chrono::steady_clock;
  const std::optional<LocalInterface> unbound;
  // A relay that was reached once and then no attempt reached for the gone limit (the hub died)
  // is not waited for any longer: the task ends, and with the listener's other tasks its channels
  // close, so the connection's holder sees the end instead of waiting for streams that cannot
  // come. One never reached is retried until the set-up gives up on the pairing.
  bool ever_reached = false;
  std::optional<Clock::time_point> unreachable_since;
  std::uint32_t unreached = 0;  // attempts in a row that missed a relay once reached
  for (;;) {
    const Clock::time_point attempt = Clock::now();
    if (ctx->on_park_attempt) ctx->on_park_attempt();
    bool reached = false;
    auto sock = co_await connect_tcp(relay, unbound);
    if (sock) {
      tune_tcp_socket(sock->fd(), false);
      const RelayHandshake hello = encode_relay_handshake(RelayRole::Listener, ctx->token);
      auto wrote = co_await write_plain(*sock, ByteView(hello));
      if (wrote) {
        reached = ever_reached = true;
        unreachable_since.reset();
        auto tls = co_await TlsStream::handshake(std::move(*sock), ctx->tls, TlsStream::Role::Server, std::nullopt);
        ++ctx->counters->accepted;
        if (tls) {
          co_await admit_https_connection(std::move(*tls), ctx);
          continue;  // park the next one at once
        }
        ++ctx->counters->handshakes_failed;
      }
    }
    unreached = reached || !ever_reached ? 0 : unreached + 1;
    if (!reached && ever_reached) {
      if (!unreachable_since) unreachable_since = attempt;
      if (Clock::now() - *unreachable_since >= ctx->timings.relay_gone_limit) co_return;
    }
    co_await pause_for(park_retry_pause(ctx->timings, unreached));
  }
}

}  // namespace quarn
