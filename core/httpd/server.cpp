#include "core/httpd/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/core.h>

#include "core/runtime.hpp"

namespace quarn::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto as_result = asio::as_tuple(use_awaitable);

// What a connection over a cap gets to send its header in, and how many such connections are
// answered at once; past that an over-cap connection is closed unanswered.
constexpr auto REFUSAL_HEADER_TIMEOUT = std::chrono::seconds(5);
constexpr std::uint32_t REFUSALS_MAX = 256;
// Lingering close after the last answer: how long and how much to read and drop.
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t DRAIN_LIMIT = 8 * 1024 * 1024;
// A shed connection: its answer and lingering close are cheap and short, and bounded in number;
// past the bound it is answered only if the answer goes at once.
constexpr auto SHED_DRAIN_TIMEOUT = std::chrono::seconds(2);
constexpr std::size_t SHED_DRAIN_LIMIT = 64 * 1024;
constexpr std::uint32_t SHEDS_MAX = 4096;

namespace {

StringResponse plain_response(http::status status) {
  StringResponse res{status, 11};
  return res;
}

// A client still sending a body we refused would get a reset instead of our answer if the socket
// closed with its bytes unread: read and drop what keeps coming for a little while first.
awaitable<void> drain_before_close(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   std::chrono::steady_clock::duration timeout = DRAIN_TIMEOUT,
                                   std::size_t limit = DRAIN_LIMIT) {
  stream.expires_after(timeout);
  std::size_t drained = 0;
  while (drained < limit) {
    buffer.consume(buffer.size());
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), as_result);
    if (ec) break;
    buffer.commit(n);
    drained += n;
  }
  buffer.consume(buffer.size());
}

// The server's own counts of the TCP connections it holds, shared by the accept loop and the slots.
struct ConnectionCounts {
  std::atomic<std::uint32_t> total{0};
  std::atomic<std::uint32_t> refusals{0};  // over-cap connections being answered
  std::atomic<std::uint32_t> waiting{0};   // handed to the runtime, their task not yet started
  std::uint32_t sheds = 0;                 // shed connections being answered (the accepting thread's own)
  std::mutex mutex;
  std::map<asio::ip::address, std::uint32_t> per_addr;  // an entry only while its count is at least 1
};

// One accepted connection's place in the counts, given back when the last holder lets go.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionCounts> counts, std::optional<asio::ip::address> addr)
      : counts_(std::move(counts)), addr_(addr) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    counts_->total.fetch_sub(1, std::memory_order_acq_rel);
    if (!addr_) return;
    std::lock_guard lock(counts_->mutex);
    auto it = counts_->per_addr.find(*addr_);
    if (it == counts_->per_addr.end()) return;
    if (it->second <= 1)
      counts_->per_addr.erase(it);
    else
      --it->second;
  }

 private:
  std::shared_ptr<ConnectionCounts> counts_;
  std::optional<asio::ip::address> addr_;  // none: not counted per address
};

// A connection counted as waiting from its hand-over to the runtime until its task starts (or is
// dropped unstarted when the runtime stops).
class WaitingMark {
 public:
  explicit WaitingMark(std::shared_ptr<ConnectionCounts> counts) : counts_(std::move(counts)) {
    counts_->waiting.fetch_add(1, std::memory_order_acq_rel);
  }
  WaitingMark(WaitingMark&& other) noexcept : counts_(std::move(other.counts_)) {}
  WaitingMark(const WaitingMark&) = delete;
  WaitingMark& operator=(const WaitingMark&) = delete;
  WaitingMark& operator=(WaitingMark&&) = delete;
  ~WaitingMark() { started(); }
  void started() {
    if (counts_) counts_->waiting.fetch_sub(1, std::memory_order_acq_rel);
    counts_.reset();
  }

 private:
  std::shared_ptr<ConnectionCounts> counts_;
};

// A slot, or none when a cap refuses (the counts are then as before). Counting first and undoing
// on refusal keeps the total at or below its cap at every moment.
std::shared_ptr<ConnectionSlot> admit(const std::shared_ptr<ConnectionCounts>& counts, const ConnectionCaps& caps,
                                      const asio::ip::address& peer) {
  const auto before = counts->total.fetch_add(1, std::memory_order_acq_rel);
  if (caps.max_total != 0 && before + 1 > caps.max_total) {
    counts->total.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  if (caps.max_per_addr == 0 || (caps.names_its_clients && caps.names_its_clients(peer)))
    return std::make_shared<ConnectionSlot>(counts, std::nullopt);
  {
    std::lock_guard lock(counts->mutex);
    auto& count = counts->per_addr[peer];
    if (count < caps.max_per_addr) {
      ++count;
      return std::make_shared<ConnectionSlot>(counts, peer);
    }
  }
  counts->total.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ConnectionSlot> slot, ServeOptions options, WaitingMark waiting) {
  waiting.started();
  beast::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  if (ec) co_return;
  beast::flat_buffer buffer;
  while (true) {
    HeaderParser parser;
    parser.body_limit(boost::none);  // each handler sets the limit for the body it reads
    stream.expires_after(options.header_timeout);
    auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result);
    (void)n;
    if (read_ec) {
      // A client that went away or sent too little in time gets nothing, at once: lingering would
      // only hold its descriptor longer.
      if (read_ec == http::error::end_of_stream || read_ec == asio::error::eof || read_ec == beast::error::timeout ||
          read_ec == asio::error::connection_reset || read_ec == asio::error::operation_aborted)
        co_return;
      co_await http::async_write(stream, plain_response(http::status::bad_request), as_result);
      break;
    }
    stream.expires_never();
    HttpExchange ex(stream, buffer, parser, peer);
    ex.set_connection_slot(slot);
    bool failed = false;
    try {
      co_await router->handler(ex);
    } catch (const std::exception& e) {
      failed = true;
      if (options.report) options.report("http handler failed", e.what());
    }
    if (ex.taken()) co_return;
    if (!ex.responded()) {
      auto res = plain_response(failed ? http::status::internal_server_error : http::status::not_found);
      co_await ex.respond(std::move(res));
    }
    if (!ex.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await drain_before_close(stream, buffer);
}

// A connection over a cap still gets an answer to its first request, so a client learns why; the
// refusal's own short header limit and the bound on refusals in flight keep this cheap.
awaitable<void> refuse_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                  std::shared_ptr<ConnectionCounts> counts, ServeOptions options, WaitingMark waiting) {
  waiting.started();
  struct InFlight {
    ConnectionCounts& counts;
    ~InFlight() { counts.refusals.fetch_sub(1, std::memory_order_acq_rel); }
  } in_flight{*counts};
  beast::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  if (ec) co_return;
  beast::flat_buffer buffer;
  HeaderParser parser;
  stream.expires_after(REFUSAL_HEADER_TIMEOUT);
  auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result);
  (void)n;
  if (read_ec) co_return;
  HttpExchange ex(stream, buffer, parser, peer);
  try {
    if (router->caps.over_capacity) co_await router->caps.over_capacity(ex);
  } catch (const std::exception& e) {
    if (options.report) options.report("http handler failed", e.what());
  }
  if (ex.taken()) co_return;
  if (!ex.responded()) {
    stream.expires_after(REFUSAL_HEADER_TIMEOUT);
    auto res = plain_response(http::status::service_unavailable);
    res.keep_alive(false);
    co_await ex.respond(std::move(res));
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await drain_before_close(stream, buffer);
}

// Starts an accepted connection's task on its strand, under the caps.
void start_connection(tcp::socket socket, const asio::any_io_executor& strand,
                      const std::shared_ptr<const Router>& router, const std::shared_ptr<ConnectionCounts>& counts,
                      const ServeOptions& options) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already; the socket closes here
  const auto peer = unmapped(remote.address());
  auto slot = admit(counts, router->caps, peer);
  if (slot) {
    asio::co_spawn(strand,
                   serve_connection(beast::tcp_stream(std::move(socket)), router, std::move(slot), options,
                                    WaitingMark(counts)),
                   asio::detached);
  } else if (counts->refusals.fetch_add(1, std::memory_order_acq_rel) < REFUSALS_MAX) {
    asio::co_spawn(strand,
                   refuse_connection(beast::tcp_stream(std::move(socket)), router, counts, options, WaitingMark(counts)),
                   asio::detached);
  } else {
    counts->refusals.fetch_sub(1, std::memory_order_acq_rel);  // closed unanswered
  }
}

// The whole answer to a shed connection, written before its request is read.
std::string overload_reply(const ConnectionCaps& caps) {
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      caps.overload_retry_after, caps.overload_text.size(), caps.overload_text);
}

// A shed connection on the accepting thread: the answer, the end of our side, then what the client
// still sends is read and dropped for a moment so that our close does not reset the answer away.
awaitable<void> shed_connection(tcp::socket socket, std::shared_ptr<const std::string> reply,
                                std::shared_ptr<ConnectionCounts> counts) {
  struct InFlight {
    ConnectionCounts& counts;
    ~InFlight() { --counts.sheds; }
  } in_flight{*counts};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  stream.expires_after(SHED_DRAIN_TIMEOUT);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*reply), as_result);
  (void)n;
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await drain_before_close(stream, buffer, SHED_DRAIN_TIMEOUT, SHED_DRAIN_LIMIT);
}

// Past the bound on sheds in flight: the answer if it goes at once, what has come dropped, a close.
void shed_at_once(tcp::socket& socket, const std::string& reply) {
  const int fd = socket.native_handle();
  [[maybe_unused]] const auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char drop[4096];
  [[maybe_unused]] const auto got = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
}

// Connections taken after one wake-up before the loop waits again (and the sheds get a turn).
constexpr int ACCEPT_BATCH = 256;

// Runs on the accepting thread's own context: connections are taken off the listen queue as they
// come, however busy the runtime is, so a burst of connects never overflows the queue into dropped
// handshakes. Each admitted connection gets a strand of its own on the runtime: the stream's timer,
// its reads and writes and the handlers then never run on two threads at once. While the runtime's
// backlog of connections not yet started is at its bound, new ones are shed here instead. Accept
// errors such as running out of descriptors are passing: wait a moment and go on.
awaitable<Result<void>> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                    ServeOptions options, asio::io_context& io, std::uint64_t waiting_max) {
  auto door = co_await asio::this_coro::executor;
  auto counts = std::make_shared<ConnectionCounts>();
  const auto reply = std::make_shared<const std::string>(overload_reply(router->caps));
  beast::error_code mode_ec;
  acceptor.non_blocking(true, mode_ec);
  if (mode_ec) co_return fail(ErrorKind::Io, "listening socket: " + mode_ec.message());
  while (true) {
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, as_result);
    if (wait_ec == asio::error::operation_aborted) co_return fail(ErrorKind::Cancelled, "listener closed");
    for (int taken = 0; taken < ACCEPT_BATCH; ++taken) {
      const bool shed = waiting_max != 0 && counts->waiting.load(std::memory_order_acquire) >= waiting_max;
      beast::error_code ec;
      if (shed) {
        tcp::socket socket = acceptor.accept(door, ec);
        if (ec) break;
        if (counts->sheds < SHEDS_MAX) {
          ++counts->sheds;
          asio::co_spawn(door, shed_connection(std::move(socket), reply, counts), asio::detached);
        } else {
          shed_at_once(socket, *reply);
        }
        continue;
      }
      // Made over the io_context's own executor, the strand fits inside an any_io_executor, so the
      // executor copies that every socket operation makes allocate nothing.
      asio::any_io_executor strand = asio::make_strand(io);
      tcp::socket socket = acceptor.accept(strand, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::connection_aborted) continue;
      if (ec) {
        if (options.report) options.report("accept failed", ec.message());
        asio::steady_timer pause(door, std::chrono::seconds(1));
        co_await pause.async_wait(as_result);
        break;
      }
      start_connection(std::move(socket), strand, router, counts, options);
    }
  }
}

}  // namespace

std::shared_ptr<const Router> not_found_router() {
  return std::make_shared<const Router>(Router{[](HttpExchange& ex) -> awaitable<void> {
    co_await ex.respond(plain_response(http::status::not_found));
  }});
}

Result<void> serve_http(Runtime& rt, UniqueFd listener, std::shared_ptr<const Router> router,
                        ServeOptions options) {
  auto& io = rt.context();
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
    return fail(ErrorKind::Io, std::string("listening socket: ") + std::strerror(errno));
  const bool v6 = bound.ss_family == AF_INET6;
  const std::uint64_t waiting_max =
      static_cast<std::uint64_t>(router->caps.waiting_per_thread) * std::max(1u, rt.workers());
  std::optional<Result<void>> finished;
  // The accepting thread's context: this thread runs it; it holds the accept loop and the sheds.
  asio::io_context door(1);
  tcp::acceptor acceptor(door);
  beast::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.release(), ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  asio::co_spawn(door, accept_loop(std::move(acceptor), std::move(router), options, io, waiting_max),
                 [&finished](std::exception_ptr e, Result<void> r) {
                   if (e) r = fail(ErrorKind::Other, "server stopped by an exception");
                   finished = std::move(r);
                 });
  // A stopped runtime ends the serving; look at it between turns.
  while (!finished) {
    door.run_for(std::chrono::milliseconds(100));
    if (!finished && io.stopped()) return fail(ErrorKind::Cancelled, "runtime stopped");
  }
  return std::move(*finished);
}

}  // namespace quarn::httpd
