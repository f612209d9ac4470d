// The WebSocket side of the signalling client: dial, writer, readers, join and the receive calls.
// All Beast and TLS code of the client lives here, behind signal/client.hpp.

#include "signal/client.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/async/queue.hpp"
#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "core/tls_roots.hpp"
#include "core/uri.hpp"
#include "signal/detail/dispatch.hpp"
#include "signal/url_check.hpp"

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t BUFFER_BYTES = 128 * 1024;
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(10);

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One upgraded connection, shared by its writer and its reader. Both run on `strand`, which is how
// a read and a write never touch the socket at the same time.
template <class Ws>
struct Connection {
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws;
};

struct OutMessage {
  enum class Kind { Text, Binary, Ping } kind = Kind::Text;
  std::string data;
};

using OutQueue = detail::AsyncQueue<OutMessage>;
using EventQueue = detail::AsyncQueue<SignalEvent>;

// Senders only queue; once the writer has ended the queue refuses.
Result<void> queue_message(OutQueue& out, OutMessage message) {
  if (!out.push(std::move(message))) return fail(ErrorKind::Closed, std::string(SIGNAL_CLOSED_TEXT));
  return {};
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string strip_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// SignalStream

struct SignalStream::Impl {
  asio::any_io_executor strand;
  std::variant<std::shared_ptr<Connection<PlainWs>>, std::shared_ptr<Connection<TlsWs>>> conn;
};

SignalStream::SignalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;
SignalStream::~SignalStream() = default;

// ---------------------------------------------------------------------------------------------------
// Dial

std::vector<std::string> interleave_families(const std::vector<std::string>& addresses) {
  std::vector<std::string> v4, v6;
  for (const auto& a : addresses) (a.find(':') != std::string::npos ? v6 : v4).push_back(a);
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

namespace {

struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool cancelled = false;
  bool timed_out = false;
};

struct AttemptResult {
  std::optional<tcp::socket> socket;
  std::string error;
  bool refused = false;  // the address answered with a refusal: nothing listens there
};
using ResultQueue = detail::AsyncQueue<AttemptResult>;

// The dial's task group: every attempt still running is cancelled, and its socket closed, when the
// group goes (a winner was found, the dial failed, or the dial itself was dropped).
struct AttemptGroup {
  asio::any_io_executor strand;
  std::vector<std::shared_ptr<Attempt>> attempts;
  ~AttemptGroup() {
    asio::dispatch(strand, [attempts = std::move(attempts)] {
      for (const auto& a : attempts) {
        a->cancelled = true;
        a->timer.cancel();
        error_code ignored;
        a->socket.close(ignored);
      }
    });
  }
};

asio::awaitable<void> connect_attempt(std::shared_ptr<Attempt> a, tcp::endpoint ep, std::size_t index,
                                      SignalOptions options, std::shared_ptr<ResultQueue> results) {
  const auto address = endpoint_text(ep);
  a->timer.expires_after(options.stagger * static_cast<long>(index));
  co_await a->timer.async_wait(tuple_awaitable);
  if (a->cancelled) co_return;
  if (options.on_attempt_start) options.on_attempt_start(index, address);

  a->timer.expires_after(options.attempt_timeout);
  a->timer.async_wait([a](error_code ec) {
    if (ec || a->cancelled) return;
    a->timed_out = true;
    error_code ignored;
    a->socket.close(ignored);
  });
  error_code ec;
  a->socket.open(ep.protocol(), ec);
  if (!ec) std::tie(ec) = co_await a->socket.async_connect(ep, tuple_awaitable);
  a->timer.cancel();
  if (a->cancelled) co_return;
  if (a->timed_out)
    results->push(AttemptResult{std::nullopt, fmt::format("signal dial {}: connect timed out", address)});
  else if (ec)
    results->push(AttemptResult{std::nullopt, fmt::format("signal dial {}: {}", address, ec.message()),
                                ec == asio::error::connection_refused});
  else
    results->push(AttemptResult{std::move(a->socket), {}});
}

// Staggered attempts over the ordered addresses; the first to connect wins.
asio::awaitable<Result<tcp::socket>> race(asio::any_io_executor strand, std::vector<tcp::endpoint> endpoints,
                                          std::string host, SignalOptions options) {
  auto results = ResultQueue::create();
  AttemptGroup group{strand, {}};
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto a = std::make_shared<Attempt>(strand);
    group.attempts.push_back(a);
    auto task = connect_attempt(a, endpoints[i], i, options, results);
    asio::co_spawn(strand, std::move(task), [results](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        results->push(AttemptResult{std::nullopt, fmt::format("signal dial: {}", ex.what())});
      } catch (...) {
        results->push(AttemptResult{std::nullopt, "signal dial: connection attempt ended abnormally"});
      }
    });
  }
  std::string last = "signal dial: no address for " + host;
  // Refused at every address: no hub listens there, which a retry soon after will not change.
  bool all_refused = !endpoints.empty();
  for (std::size_t left = endpoints.size(); left > 0;) {
    if (auto r = results->try_pop()) {
      --left;
      if (r->socket) co_return std::move(*r->socket);
      last = std::move(r->error);
      all_refused = all_refused && r->refused;
      continue;
    }
    auto wait = results->wait();
    co_await std::move(wait);
  }
  // Otherwise the hub was not reached this time (a connect that timed out or broke): another try may.
  co_return fail(all_refused ? ErrorKind::Unreachable : ErrorKind::ConnectionLost, last);
}

asio::awaitable<Result<std::vector<std::string>>> system_resolve(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto service = std::to_string(port);
  auto [ec, found] = co_await resolver.async_resolve(host, service, tuple_awaitable);
  // Only the resolver's "no such name" is final; a name server that did not answer may yet.
  if (ec) co_return fail(ec == asio::error::host_not_found ? ErrorKind::NotFound : ErrorKind::Other, ec.message());
  std::vector<std::string> out;
  for (const auto& entry : found) out.push_back(entry.endpoint().address().to_string());
  co_return out;
}

// Whether the refusal for this hub address is still unsaid in this process: a run dials its hub for
// every attempt and rung, and the line says nothing new the second time.
bool first_refusal_for(const std::string& url) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> said;
  std::lock_guard lock(mutex);
  return said.insert(url).second;
}

// The bearer decision, made before any network activity.
asio::awaitable<std::optional<std::string>> decide_bearer(std::string url) {
  if (!is_trusted_signal_host(url)) {
    if ((signal_bearer() || signal_token_provider()) && first_refusal_for(url))
      fmt::print(stderr,
                 "[signal] refusing to attach bearer token to untrusted or cleartext signal URL ({}): dialing "
                 "without Authorization. Set QUARN_SIGNAL_TRUSTED_HOSTS to allow a self-hosted wss:// server.\n",
                 url);
    co_return std::nullopt;
  }
  if (auto provider = signal_token_provider()) {
    auto fetch = provider();
    auto fresh = co_await std::move(fetch);
    if (fresh) set_signal_bearer(std::move(fresh));
  }
  co_return signal_bearer_header();
}

std::string upgrade_error_text(error_code ec, const websocket::response_type& res) {
  if (res.result_int() == 401) return std::string(SIGNAL_UNAUTHORIZED_TEXT);
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
    return fmt::format("signal dial: HTTP error: {} {}", res.result_int(),
                       std::string_view(http::obsolete_reason(res.result())));
  return "signal dial: " + ec.message();
}

template <class Ws>
asio::awaitable<Result<void>> upgrade(Ws& ws, std::string host_header, std::string target,
                                      std::optional<std::string> authorization) {
  ws.read_message_max(SIGNAL_MAX_MESSAGE);
  ws.write_buffer_bytes(BUFFER_BYTES);
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (authorization) req.set(http::field::authorization, *authorization);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host_header, target, tuple_awaitable);
  // The hub's answer to the upgrade: its wire kind decides (a refused token is final).
  if (ec) co_return std::unexpected(reported_error(res.result_int() == 401 ? ErrorKind::Auth : ErrorKind::Other,
                                                   upgrade_error_text(ec, res)));
  // From here on the only limit is on the closing handshake, so a silent hub cannot hold a close.
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = CLOSE_TIMEOUT;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  co_return Result<void>{};
}

std::string dial_url_error_text(const SignalUrlFault& fault) {
  switch (fault.why) {
    case SignalUrlFault::Why::NotAUrl: return "signal dial: bad url: " + fault.detail;
    case SignalUrlFault::Why::Scheme: return "signal dial: URL error: unsupported URL scheme: " + fault.detail;
    case SignalUrlFault::Why::NoHost: break;
  }
  return "signal dial: bad url: no host";
}

asio::awaitable<Result<SignalStream>> dial_on_strand(std::string url, SignalOptions options,
                                                     asio::any_io_executor strand) {
  // A URL that cannot work fails before the token fetch, the resolver and the connect.
  if (auto fault = signal_url_fault(url)) co_return fail(ErrorKind::Invalid, dial_url_error_text(*fault));
  const boost::urls::url_view u = *parse_absolute_uri(url);
  const std::string scheme(u.scheme());

  auto bearer_op = decide_bearer(url);
  auto authorization = co_await std::move(bearer_op);

  const std::string host(u.encoded_host());
  const std::string bare_host = strip_brackets(host);
  const std::uint16_t port = u.has_port() ? u.port_number() : (scheme == "wss" ? 443 : 80);

  auto resolver = options.resolve ? options.resolve : SignalOptions::Resolver(system_resolve);
  auto resolve_op = resolver(bare_host, port);
  auto resolved = co_await std::move(resolve_op);
  // A name that does not exist is as final as a hub that refuses the connection (the resolver says
  // NotFound); a name server that did not answer may answer the next attempt.
  if (!resolved)
    co_return fail(resolved.error().kind == ErrorKind::NotFound ? ErrorKind::Unreachable : ErrorKind::ConnectionLost,
                   fmt::format("signal dial: resolve {}: {}", host, resolved.error().message));

  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : interleave_families(*resolved)) {
    error_code ec;
    const auto addr = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(addr, port);
  }
  auto race_op = race(strand, std::move(endpoints), host, options);
  auto socket = co_await std::move(race_op);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);

  std::string host_header(u.encoded_host_and_port());
  std::string target(u.encoded_target());
  if (target.empty()) target = "/";

  auto impl = std::make_unique<SignalStream::Impl>();
  impl->strand = strand;
  if (scheme == "wss") {
    auto conn = std::make_shared<Connection<TlsWs>>();
    conn->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    if (options.extra_roots_pem.empty()) {
      trust_system_roots(conn->tls->native_handle());
    } else {
      conn->tls->set_default_verify_paths(ec);
      conn->tls->add_certificate_authority(asio::buffer(options.extra_roots_pem), ec);
    }
    conn->tls->set_verify_mode(asio::ssl::verify_peer);
    conn->ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(*socket)), *conn->tls);
    auto& tls_stream = conn->ws->next_layer();
    error_code not_ip;
    asio::ip::make_address(bare_host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(tls_stream.native_handle(), bare_host.c_str());
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(bare_host));
    auto [tls_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (tls_ec) co_return fail(ErrorKind::ConnectionLost, "signal dial: " + tls_ec.message());
    auto up = upgrade(*conn->ws, host_header, target, authorization);
    auto done = co_await std::move(up);
    if (!done) co_return std::unexpected(std::move(done.error()));
    impl->conn = std::move(conn);
  } else {
    auto conn = std::make_shared<Connection<PlainWs>>();
    conn->ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(*socket)));
    auto up = upgrade(*conn->ws, host_header, target, authorization);
    auto done = co_await std::move(up);
    if (!done) co_return std::unexpected(std::move(done.error()));
    impl->conn = std::move(conn);
  }
  co_return SignalStream(std::move(impl));
}

}  // namespace

namespace {

// co_spawn hands results through a default-constructed value; Result<SignalStream> has none.
asio::awaitable<std::optional<Result<SignalStream>>> dial_wrapped(std::string url, SignalOptions options,
                                                                  asio::any_io_executor strand) {
  auto op = dial_on_strand(std::move(url), std::move(options), strand);
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Result<SignalStream>> dial_signal(std::string url, SignalOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  auto op = dial_wrapped(std::move(url), std::move(options), strand);
  auto result = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  // A dial that failed on our side of the hub is a signalling failure; the hub's own answer keeps
  // the kind it named.
  if (!*result && !result->error().wire) result->error().wire = WireErrorKind::Signal;
  co_return std::move(*result);
}

// ---------------------------------------------------------------------------------------------------
// Writer

namespace {

struct Ticker {
  explicit Ticker(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// Puts a ping into the writer's queue at every period, so pings fall between messages, never
// inside one. Missed ticks come one after another.
asio::awaitable<void> ping_ticker(std::shared_ptr<Ticker> ticker, std::weak_ptr<OutQueue> out,
                                  std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    ticker->timer.expires_at(next);
    co_await ticker->timer.async_wait(tuple_awaitable);
    if (ticker->stopped) co_return;
    auto queue = out.lock();
    if (!queue || !queue->push_internal(OutMessage{OutMessage::Kind::Ping, {}})) co_return;
    next += period;
  }
}

template <class Ws>
asio::awaitable<void> signal_writer_task(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<OutQueue> out,
                                         std::chrono::milliseconds ping_period) {
  auto& ws = *conn->ws;
  auto ticker = std::make_shared<Ticker>(co_await asio::this_coro::executor);
  auto ping = ping_ticker(ticker, out, ping_period);
  spawn_detached(co_await asio::this_coro::executor, std::move(ping));
  for (;;) {
    if (auto m = out->try_pop()) {
      error_code ec;
      if (m->kind == OutMessage::Kind::Ping) {
        std::tie(ec) = co_await ws.async_ping(websocket::ping_data{}, tuple_awaitable);
      } else {
        ws.binary(m->kind == OutMessage::Kind::Binary);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(m->data), tuple_awaitable);
      }
      if (ec) break;
      continue;
    }
    if (out->finished()) break;
    auto wait = out->wait();
    co_await std::move(wait);
  }
  // Later sends fail from here on; what is still queued is dropped.
  out->close_consumer();
  ticker->stopped = true;
  ticker->timer.cancel();
  co_await ws.async_close(websocket::close_reason{}, tuple_awaitable);
  // The closing handshake is over (or could not happen): the socket goes, which also ends a reader
  // still waiting on it.
  beast::get_lowest_layer(ws).close();
}

// The joins this process sent that the hub did not refuse, per hub URL, room and role. The hub
// holds a seat for each such connection until it has seen that connection end, which can be a
// moment after the client dropped it; nothing tells the client when.
class SeatBook {
 public:
  using Key = std::tuple<std::string, std::string, Role>;

  void add(const Key& key) {
    std::lock_guard lock(mutex_);
    ++joins_[key];
  }
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = joins_.find(key);
    if (it != joins_.end() && --it->second == 0) joins_.erase(it);
  }
  std::size_t count(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = joins_.find(key);
    return it == joins_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::size_t> joins_;
};

SeatBook& seat_book() {
  static SeatBook book;
  return book;
}

// One connection's entry in the seat book, shared by the handle and its reader.
struct SeatMark {
  SeatBook::Key key;
  std::atomic<bool> refused{false};
  std::atomic<bool> ended{false};  // the reader has seen the hub connection end

  // The hub answered the join with an error before anything else: this connection holds no seat.
  void refuse() {
    if (!refused.exchange(true)) seat_book().remove(key);
  }
};

template <class Ws>
asio::awaitable<void> signal_event_loop(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<EventQueue> events,
                                       std::shared_ptr<detail::SharedSlot<TurnConfig>> turn,
                                       std::shared_ptr<detail::SharedSlot<Limits>> limits,
                                       std::shared_ptr<SeatMark> seat) {
  auto& ws = *conn->ws;
  beast::flat_buffer buffer;
  buffer.reserve(BUFFER_BYTES);
  bool first_event = true;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) break;
    const auto bytes = buffer.cdata();
    const auto* p = static_cast<const char*>(bytes.data());
    std::optional<SignalEvent> event;
    if (ws.got_binary())
      event = signal_events::RelayData{std::vector<std::uint8_t>(p, p + bytes.size())};
    else
      event = detail::dispatch_room_text(std::string_view(p, bytes.size()), *turn, *limits);
    buffer.consume(buffer.size());
    if (!event) continue;
    // A refused join gets the refusal first: a seated connection hears peerJoined before any
    // other error can come its way.
    if (first_event && seat && std::holds_alternative<signal_events::Error>(*event)) seat->refuse();
    first_event = false;
    if (!events->push(std::move(*event))) break;
  }
  if (seat) seat->ended = true;
  events->close_producers();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// SignalClient

struct SignalClient::Impl {
  std::string code;
  Role role = Role::Sender;
  std::deque<SignalEvent> put_aside;
  std::shared_ptr<OutQueue> out = OutQueue::create();
  std::shared_ptr<EventQueue> events = EventQueue::create();
  std::shared_ptr<detail::SharedSlot<TurnConfig>> turn = std::make_shared<detail::SharedSlot<TurnConfig>>();
  std::shared_ptr<detail::SharedSlot<Limits>> limits = std::make_shared<detail::SharedSlot<Limits>>();
  std::shared_ptr<SeatMark> seat;  // none until the join is queued

  ~Impl() {
    // The writer drains what is queued and closes; the reader stops at its next event or at the
    // end of the closing handshake.
    out->close_producers();
    events->close_consumer();
  }
};

SignalClient::SignalClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalClient::SignalClient(SignalClient&&) noexcept = default;
SignalClient& SignalClient::operator=(SignalClient&&) noexcept = default;
SignalClient::~SignalClient() = default;

const std::string& SignalClient::code() const { return impl_->code; }
Role SignalClient::role() const { return impl_->role; }
std::deque<SignalEvent>& SignalClient::put_aside() { return impl_->put_aside; }
std::optional<TurnConfig> SignalClient::turn() const { return impl_->turn->get(); }
std::optional<Limits> SignalClient::limits() const { return impl_->limits->get(); }

Result<void> SignalClient::send_text(std::string text) const {
  return queue_message(*impl_->out, {OutMessage::Kind::Text, std::move(text)});
}

Result<void> SignalClient::send_binary(std::vector<std::uint8_t> data) const {
  return queue_message(*impl_->out, {OutMessage::Kind::Binary, std::string(data.begin(), data.end())});
}

namespace {

// Starts the writer on the stream and gives its queue.
std::shared_ptr<OutQueue> start_writer(SignalStream& stream, std::chrono::milliseconds ping_period) {
  auto out = OutQueue::create();
  auto& impl = stream.impl();
  std::visit(
      [&](auto& conn) { spawn_detached(impl.strand, signal_writer_task(conn, out, ping_period)); }, impl.conn);
  return out;
}

}  // namespace

asio::awaitable<Result<SignalClient>> join_signal_room(std::string url, std::string code, Role role,
                                                       bool allow_fanout, SignalOptions options) {
  reset_signal_cache();
  auto dial = dial_signal(url, options);
  auto stream = co_await std::move(dial);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  auto impl = std::make_unique<SignalClient::Impl>();
  impl->code = code;
  impl->role = role;
  impl->seat = std::make_shared<SeatMark>();
  impl->seat->key = SeatBook::Key{url, code, role};
  // Counted before the reader starts, so it can never take back a mark not yet made.
  seat_book().add(impl->seat->key);
  impl->out = start_writer(*stream, options.ping_period);
  auto& s = stream->impl();
  std::visit(
      [&](auto& conn) {
        spawn_detached(s.strand, signal_event_loop(conn, impl->events, impl->turn, impl->limits, impl->seat));
      },
      s.conn);
  SignalClient client(std::move(impl));
  auto queued = client.send_text(join_text(code, role, allow_fanout));
  if (!queued) {
    client.impl().seat->refuse();
    co_return std::unexpected(std::move(queued.error()));
  }
  co_return client;
}

asio::awaitable<Result<SignalClient>> send_join(std::string url, std::string code, Role role, SignalOptions options) {
  auto join = join_signal_room(std::move(url), std::move(code), role, false, std::move(options));
  co_return co_await std::move(join);
}

bool earlier_seat_of_ours(const SignalClient& client) {
  const auto& seat = client.impl().seat;
  if (!seat) return false;
  const std::size_t own = seat->refused.load() ? 0 : 1;
  return seat_book().count(seat->key) > own;
}

bool signal_connection_ended(const SignalClient& client) {
  const auto& seat = client.impl().seat;
  return seat && seat->ended.load();
}

asio::awaitable<std::optional<SignalEvent>> recv_signal(SignalClient& client) {
  auto& impl = client.impl();
  if (!impl.put_aside.empty()) {
    SignalEvent e = std::move(impl.put_aside.front());
    impl.put_aside.pop_front();
    co_return e;
  }
  auto events = impl.events;
  for (;;) {
    if (auto e = events->try_pop()) co_return e;
    if (events->finished()) co_return std::nullopt;
    auto wait = events->wait();
    co_await std::move(wait);
  }
}

asio::awaitable<SignalOrTimeout> recv_signal_until(SignalClient& client, std::chrono::steady_clock::time_point deadline) {
  auto& impl = client.impl();
  if (!impl.put_aside.empty()) {
    SignalEvent e = std::move(impl.put_aside.front());
    impl.put_aside.pop_front();
    co_return SignalOrTimeout(std::optional<SignalEvent>(std::move(e)));
  }
  auto events = impl.events;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (auto e = events->try_pop()) co_return SignalOrTimeout(std::move(e));
    if (events->finished()) co_return SignalOrTimeout(std::optional<SignalEvent>());
    if (std::chrono::steady_clock::now() >= deadline) co_return SignalOrTimeout(SignalTimedOut{});
    // Only wake-ups race here; the event is taken above, after the race, so neither side loses one.
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    auto wait = events->wait();
    auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto raced = on_strand(std::move(wait) || std::move(expiry));
    co_await std::move(raced);
  }
}

// ---------------------------------------------------------------------------------------------------
// Tag inbox

namespace {

using TagQueue = detail::AsyncQueue<TagEvent>;
using LimitsOnce = detail::AsyncQueue<Limits>;

template <class Ws>
asio::awaitable<void> signal_reader_task(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<TagQueue> tags,
                                         std::shared_ptr<LimitsOnce> first_limits) {
  auto& ws = *conn->ws;
  beast::flat_buffer buffer;
  buffer.reserve(BUFFER_BYTES);
  bool limits_sent = false;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) break;
    const auto bytes = buffer.cdata();
    detail::TagMessage message;
    if (ws.got_text())
      message = detail::dispatch_tag_text(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    buffer.consume(buffer.size());
    if (message.limits && !limits_sent) {
      limits_sent = true;
      first_limits->push(std::move(*message.limits));
      first_limits->close_producers();
    }
    if (message.event && !tags->push(std::move(*message.event))) break;
  }
  first_limits->close_producers();
  tags->close_producers();
}

template <class T>
asio::awaitable<std::optional<T>> next_from(std::shared_ptr<detail::AsyncQueue<T>> queue) {
  for (;;) {
    if (auto item = queue->try_pop()) co_return item;
    if (queue->finished()) co_return std::nullopt;
    auto wait = queue->wait();
    co_await std::move(wait);
  }
}

}  // namespace

struct TagInbox::Impl {
  std::shared_ptr<OutQueue> out;
  std::shared_ptr<TagQueue> tags = TagQueue::create();
  std::shared_ptr<LimitsOnce> first_limits = LimitsOnce::create();
  ~Impl() {
    out->close_producers();
    tags->close_consumer();
    first_limits->close_consumer();
  }
};

TagInbox::TagInbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TagInbox::TagInbox(TagInbox&&) noexcept = default;
TagInbox& TagInbox::operator=(TagInbox&&) noexcept = default;
TagInbox::~TagInbox() = default;

Result<void> TagInbox::send_text(std::string text) const {
  return queue_message(*impl_->out, {OutMessage::Kind::Text, std::move(text)});
}

asio::awaitable<std::optional<Limits>> TagInbox::first_limits() {
  auto once = impl_->first_limits;
  auto next = next_from(once);
  auto limits = co_await std::move(next);
  once->close_consumer();
  co_return limits;
}

asio::awaitable<std::optional<TagEvent>> TagInbox::next_event() {
  auto next = next_from(impl_->tags);
  co_return co_await std::move(next);
}

asio::awaitable<std::variant<std::optional<TagEvent>, SignalTimedOut>> TagInbox::next_event_until(
    std::chrono::steady_clock::time_point deadline) {
  using Out = std::variant<std::optional<TagEvent>, SignalTimedOut>;
  auto tags = impl_->tags;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (auto e = tags->try_pop()) co_return Out(std::move(e));
    if (tags->finished()) co_return Out(std::optional<TagEvent>());
    if (std::chrono::steady_clock::now() >= deadline) co_return Out(SignalTimedOut{});
    // As in recv_signal_until: only the wake-ups race, the event is taken after.
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    auto wait = tags->wait();
    auto expiry = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto raced = on_strand(std::move(wait) || std::move(expiry));
    co_await std::move(raced);
  }
}

TagInbox start_tag_inbox(SignalStream stream, SignalOptions options) {
  auto impl = std::make_unique<TagInbox::Impl>();
  impl->out = start_writer(stream, options.ping_period);
  auto& s = stream.impl();
  std::visit(
      [&](auto& conn) { spawn_detached(s.strand, signal_reader_task(conn, impl->tags, impl->first_limits)); },
      s.conn);
  return TagInbox(std::move(impl));
}

}  // namespace quarn
