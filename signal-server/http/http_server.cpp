#include "signal-server/http/http_server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/runtime.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/base/proxy.hpp"

namespace quarn::hub {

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

IpAddr ip_from(const asio::ip::address& a) {
  if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
  return IpAddr::v6(a.to_v6().to_bytes());
}

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  std::optional<std::string> joined;
  for (auto [it, end] = header_.equal_range(name); it != end; ++it) {
    if (joined)
      joined->append(", ").append(it->value());
    else
      joined.emplace(it->value());
  }
  return joined;
}

IpAddr HttpExchange::peer_ip() const { return ip_from(peer_.address()); }

IpAddr HttpExchange::client_ip(const HubConfig& config) const {
  const auto xff = header("x-forwarded-for");
  const auto real = header("x-real-ip");
  return client_addr(xff ? std::optional<std::string_view>(*xff) : std::nullopt,
                     real ? std::optional<std::string_view>(*real) : std::nullopt, peer_ip(), config.trust_proxy,
                     config.trusted_proxies);
}

awaitable<Result<std::string>> HttpExchange::read_body(std::size_t limit) {
  if (body_done_) co_return std::string();
  http::request_parser<http::string_body> body_parser(std::move(parser_));
  // The length was read with the header, before this limit existed; chunked bodies are checked as
  // they arrive.
  if (auto len = body_parser.content_length(); len && *len > limit)
    co_return fail(ErrorKind::Invalid, "request body too large");
  if (auto go_on = co_await continue_if_expected(); !go_on) co_return std::unexpected(go_on.error());
  body_parser.body_limit(limit);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, body_parser, as_result);
  (void)n;
  if (ec == http::error::body_limit) co_return fail(ErrorKind::Invalid, "request body too large");
  if (ec) co_return fail(ErrorKind::Io, "request body: " + ec.message());
  body_done_ = true;
  co_return std::move(body_parser.get().body());
}

awaitable<Result<void>> HttpExchange::respond(StringResponse res) {
  // A body nobody read leaves the connection unusable for the next request.
  keep_alive_ = wants_keep_alive_ && body_done_;
  res.version(header_.version());
  res.keep_alive(keep_alive_);
  res.prepare_payload();
  responded_ = true;
  beast::error_code ec;
  if (header_.method() == http::verb::head) {
    // The GET handler answered; a HEAD answer is its status and headers, the length included.
    http::response_serializer<http::string_body> sr(res);
    auto [hec, hn] = co_await http::async_write_header(stream_, sr, as_result);
    (void)hn;
    ec = hec;
  } else {
    auto [wec, wn] = co_await http::async_write(stream_, res, as_result);
    (void)wn;
    ec = wec;
  }
  if (ec) {
    keep_alive_ = false;
    co_return fail(ErrorKind::Io, "response: " + ec.message());
  }
  co_return Result<void>{};
}

namespace {

StringResponse plain_response(http::status status) {
  StringResponse res{status, 11};
  return res;
}

// A client still sending a body we refused would get a reset instead of our answer if the socket
// closed with its bytes unread: read and drop what keeps coming for a little while first.
awaitable<void> drain_before_close(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  stream.expires_after(DRAIN_TIMEOUT);
  std::size_t drained = 0;
  while (drained < DRAIN_LIMIT) {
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
  std::mutex mutex;
  std::map<IpAddr, std::uint32_t> per_addr;  // an entry only while its count is at least 1
};

// One accepted connection's place in the counts, given back when the last holder lets go.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionCounts> counts, std::optional<IpAddr> addr)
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
  std::optional<IpAddr> addr_;  // none: not counted per address
};

// A slot, or none when a cap refuses (the counts are then as before). Counting first and undoing
// on refusal keeps the total at or below its cap at every moment.
std::shared_ptr<ConnectionSlot> admit(const std::shared_ptr<ConnectionCounts>& counts, const ConnectionCaps& caps,
                                      const IpAddr& peer) {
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
                                 std::shared_ptr<ConnectionSlot> slot, ServeOptions options) {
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
      log_event(LogLevel::Error, "http handler failed", {{"error", std::string_view(e.what())}});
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
                                  std::shared_ptr<ConnectionCounts> counts) {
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
    log_event(LogLevel::Error, "http handler failed", {{"error", std::string_view(e.what())}});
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
  const auto peer = ip_from(remote.address()).unmapped();
  auto slot = admit(counts, router->caps, peer);
  if (slot) {
    asio::co_spawn(strand, serve_connection(beast::tcp_stream(std::move(socket)), router, std::move(slot), options),
                   asio::detached);
  } else if (counts->refusals.fetch_add(1, std::memory_order_acq_rel) < REFUSALS_MAX) {
    asio::co_spawn(strand, refuse_connection(beast::tcp_stream(std::move(socket)), router, counts), asio::detached);
  } else {
    counts->refusals.fetch_sub(1, std::memory_order_acq_rel);  // closed unanswered
  }
}

// Connections taken at once after a wait, before the loop waits again.
constexpr int ACCEPT_BATCH = 64;

// Accept errors such as running out of descriptors are passing: wait a moment and go on. Every
// connection gets a strand of its own: the stream's timer, its reads and writes and the handlers
// then never run on two threads at once. After each wait the loop takes what else is queued without
// waiting: under a burst of connects, one wait per connection would leave the listen queue to
// overflow while the executor's queue of other work is served in between.
awaitable<Result<void>> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                    ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const auto io = *acceptor.get_executor().target<asio::io_context::executor_type>();
  auto counts = std::make_shared<ConnectionCounts>();
  beast::error_code mode_ec;
  acceptor.non_blocking(true, mode_ec);
  while (true) {
    // Made over the io_context's own executor, the strand fits inside an any_io_executor, so the
    // executor copies that every socket operation makes allocate nothing.
    asio::any_io_executor strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, as_result);
    if (ec == asio::error::operation_aborted) co_return fail(ErrorKind::Cancelled, "listener closed");
    if (ec) {
      log_event(LogLevel::Error, "accept failed", {{"error", std::string_view(ec.message())}});
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(as_result);
      continue;
    }
    start_connection(std::move(socket), strand, router, counts, options);
    for (int taken = 0; !mode_ec && taken < ACCEPT_BATCH; ++taken) {
      asio::any_io_executor next_strand = asio::make_strand(io);
      beast::error_code next_ec;
      tcp::socket next = acceptor.accept(next_strand, next_ec);
      if (next_ec) break;  // none queued, or an error the next wait reports
      start_connection(std::move(next), next_strand, router, counts, options);
    }
  }
}

}  // namespace

std::shared_ptr<const Router> not_found_router() {
  return std::make_shared<const Router>(Router{[](HttpExchange& ex) -> awaitable<void> {
    co_await ex.respond(plain_response(http::status::not_found));
  }});
}

Result<void> serve_http(Runtime& rt, ListenSocket listener, std::shared_ptr<const Router> router,
                        ServeOptions options) {
  auto& io = rt.context();
  const bool v6 = listener.is_v6();
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.release(), ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto finished = done->get_future();
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(router), options),
                 [done](std::exception_ptr e, Result<void> r) {
                   if (e) r = fail(ErrorKind::Other, "server stopped by an exception");
                   done->set_value(std::move(r));
                 });
  // The main thread only waits here; a stopped runtime never completes the loop, so look at it too.
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (io.stopped()) return fail(ErrorKind::Cancelled, "runtime stopped");
  return finished.get();
}

}  // namespace quarn::hub
