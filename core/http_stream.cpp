// The streaming client on Beast. A connection belongs to one request at a time: the request takes it
// from the pool (or opens one), and gives it back only when the answer was read to its end without
// "close"; any other ending drops it, which closes the socket.

#include "core/http_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/limit.hpp"
#include "core/chunked_framing.hpp"
#include "core/detail/h2_session.hpp"
#include "core/detail/tls_channel.hpp"
#include "core/detail/tls_peer_name.hpp"
#include "core/large_buffer.hpp"
#include "core/parser_room.hpp"
#include "core/tls_roots.hpp"

namespace quarn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string scheme;     // http or https
  std::string authority;  // as written: the Host value
  std::string host;       // without brackets
  std::uint16_t port = 0;
  std::string target;     // path and query as written, at least "/"
  std::string origin() const { return scheme + "://" + authority; }
};

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Split by hand rather than parsed: the target must reach the server exactly as the caller wrote it.
Result<Target> split_target(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(ErrorKind::Invalid, "URL without scheme");
  Target t;
  t.scheme = lower(std::string(url.substr(0, sep)));
  if (t.scheme != "http" && t.scheme != "https") return fail(ErrorKind::Invalid, "unsupported scheme " + t.scheme);
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  t.authority = std::string(rest.substr(0, end));
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  t.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  if (t.authority.empty()) return fail(ErrorKind::Invalid, "URL without host");
  if (t.authority.find('@') != std::string::npos) return fail(ErrorKind::Invalid, "URL with user info");
  std::string_view port_text;
  if (t.authority[0] == '[') {
    const auto close = t.authority.find(']');
    if (close == std::string::npos) return fail(ErrorKind::Invalid, "URL with a bad IPv6 host");
    t.host = t.authority.substr(1, close - 1);
    std::string_view after = std::string_view(t.authority).substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(ErrorKind::Invalid, "URL with a bad port");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = t.authority.rfind(':');
    t.host = t.authority.substr(0, colon);
    if (colon != std::string::npos) port_text = std::string_view(t.authority).substr(colon + 1);
  }
  t.port = t.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    unsigned long n = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || n > 65535) return fail(ErrorKind::Invalid, "URL with a bad port");
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return fail(ErrorKind::Invalid, "URL with a bad port");
    t.port = static_cast<std::uint16_t>(n);
  }
  return t;
}


bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
         method == "TRACE";
}

}  // namespace

struct Connection {
  std::string origin;
  std::optional<beast::tcp_stream> plain;
  std::optional<detail::TlsChannel> tls;
  beast::flat_buffer buffer;
  std::size_t inline_bytes = 0;  // body bytes read since a read last went through the runtime's queue
  detail::ReceiveLowWater low_water;  // plain TCP's; a TLS channel keeps its own
};

// Whether an idle connection can carry another request: the server has not closed or reset it
// while it waited. Over plain HTTP/1.1 a server sends nothing unasked, so any waiting byte (a
// timeout answer before its close) rules the connection out too; over TLS it may be a session
// ticket, so there only the close counts. A request sent on a connection found closed could not
// be sent again when it is not idempotent.
bool still_usable(Connection& c) {
  const int fd = c.tls ? c.tls->socket().native_handle() : c.plain->socket().native_handle();
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
  return c.tls || !(p.revents & POLLIN);
}

// A plain connection opened on another of the program's threads (another io_context) moves to the
// one the request taking it runs on: its reads would otherwise complete on the thread it was opened
// on and hand each piece across. Over TLS it stays where it is, its stream's state being tied to
// the socket it wraps. False when the socket could not be moved; it is then closed.
bool move_to(Connection& c, const asio::any_io_executor& ex) {
  if (!c.plain) return true;
  const auto context = asio::execution::context_as<asio::execution_context&>;
  if (&asio::query(ex, context) == &asio::query(c.plain->get_executor(), context)) return true;
  boost::system::error_code ec;
  auto& old = c.plain->socket();
  const auto protocol = old.local_endpoint(ec).protocol();
  if (ec) return false;
  const int fd = old.release(ec);
  if (ec) return false;
  beast::tcp_stream moved(ex);
  moved.socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    c.plain.reset();
    return false;
  }
  c.plain.emplace(std::move(moved));
  return true;
}

// What an https origin turned out to speak, and its shared HTTP/2 connection. The first request
// to an origin holds `setup` while it connects, so concurrent ones wait and then share the one
// connection instead of each opening their own.
struct OriginH2 {
  AsyncMutex setup;
  std::weak_ptr<detail::H2Session> session;  // kept alive by its own reader and writer
  bool http1 = false;                         // the origin chose HTTP/1.1
};

struct StreamClient::Impl {
  explicit Impl(StreamClientOptions o) : options(std::move(o)), tls(asio::ssl::context::tls_client) {}
  ~Impl() {
    for (auto& [origin, h2] : origins)
      if (auto s = h2->session.lock()) s->close();
  }
  StreamClientOptions options;
  asio::ssl::context tls;
  LazySystemRoots roots;  // when the options bring no roots of their own
  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::map<std::string, std::shared_ptr<OriginH2>> origins;
  std::atomic<std::size_t> opened{0};

  std::shared_ptr<OriginH2> origin_h2(const std::string& origin) {
    std::lock_guard lock(mutex);
    auto& slot = origins[origin];
    if (!slot) slot = std::make_shared<OriginH2>();
    return slot;
  }

  // The newest idle connection to `origin` the server has not closed meanwhile; the closed ones go.
  std::unique_ptr<Connection> take_idle(const std::string& origin) {
    std::lock_guard lock(mutex);
    auto it = idle.find(origin);
    while (it != idle.end() && !it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (still_usable(*c)) return c;
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex);
    auto& list = idle[c->origin];
    if (list.size() < options.idle_per_origin) list.push_back(std::move(c));
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> open(const Target& t) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> targets;
    if (options.pin && beast::iequals(options.pin->host, t.host)) {
      for (const auto& [address, port] : options.pin->endpoints) {
        boost::system::error_code aec;
        auto a = asio::ip::make_address(address, aec);
        if (aec) co_return fail(ErrorKind::Unreachable, fmt::format("resolve {}: bad pinned address {}", t.host, address));
        targets.emplace_back(a, port);
      }
    } else {
      tcp::resolver resolver(ex);
      // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
      const std::string service = std::to_string(t.port);
      auto [ec, found] = co_await resolver.async_resolve(t.host, service, tok);
      if (ec) co_return fail(ErrorKind::Unreachable, fmt::format("resolve {}: {}", t.host, ec.message()));
      for (const auto& e : found) targets.push_back(e.endpoint());
    }
    auto c = std::make_unique<Connection>();
    c->origin = t.origin();
    boost::system::error_code last = asio::error::host_not_found;
    bool connected = false;
    for (const auto& ep : targets) {
      const auto& local = options.local_address;
      if (local && local->is_v4() != ep.address().is_v4()) {
        last = asio::error::address_family_not_supported;
        continue;
      }
      beast::tcp_stream stream(ex);
      boost::system::error_code sec;
      stream.socket().open(ep.protocol(), sec);
      if (!sec) stream.socket().set_option(tcp::no_delay(true), sec);
      if (!sec && local) stream.socket().bind(tcp::endpoint(*local, 0), sec);
      if (sec) {
        last = sec;
        continue;
      }
      if (options.connect_timeout) stream.expires_after(*options.connect_timeout);
      auto [cec] = co_await stream.async_connect(ep, tok);
      if (cec) {
        last = cec;
        continue;
      }
      c->plain.emplace(std::move(stream));
      connected = true;
      ++opened;
      break;
    }
    if (!connected)
      co_return fail(ErrorKind::Unreachable, fmt::format("connect {}:{}: {}", t.host, t.port, last.message()));
    if (t.scheme == "https") {
      if (options.extra_root_pems.empty()) roots.install(tls.native_handle());
      detail::TlsChannel::Stream stream(std::move(*c->plain), tls);
      c->plain.reset();
      if (auto named = detail::expect_peer_name(stream.native_handle(), t.host); !named)
        co_return std::unexpected(named.error());
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tok);
      if (hec) co_return fail(ErrorKind::Unreachable, fmt::format("TLS handshake with {}: {}", t.host, hec.message()));
      stream.next_layer().expires_never();
      c->tls.emplace(std::move(stream));
    } else {
      c->plain->expires_never();
    }
    co_return c;
  }
};

struct StreamResponse::State {
  std::shared_ptr<StreamClient::Impl> client;
  std::unique_ptr<Connection> conn;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  // Body bytes still to come when the head gave a length and no chunked framing: such a body is
  // read straight into the caller's chunk, past the parser and the connection's buffer.
  std::optional<std::uint64_t> remaining;
  // A chunked body's framing, read around the data, which goes straight into the caller's chunk.
  std::optional<ChunkedFraming> chunked;
  std::unique_ptr<detail::H2Stream> h2;  // an HTTP/2 answer: its stream instead of a connection
  bool done = false;
  bool reusable = true;  // false once a write on the connection failed

  // The body was read to its end: the connection goes back for another request when it may.
  void body_ended() {
    done = true;
    if (reusable && parser->keep_alive()) {
      // The next answer's head comes in bytes no one can count ahead: its reads wake for any byte.
      if (conn && conn->plain) conn->low_water.before_wait(conn->plain->socket(), 0);
      client->give_back(std::move(conn));
    }
    conn.reset();
  }
};

namespace {

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// A write the peer ended by closing: it may have answered first (a refusal sent before the body
// was read), and that answer is still there to read.
bool peer_closed(const boost::system::error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

// Writes what the serializer holds (the message, or the body piece it was given). With a stall
// limit it goes a socket write at a time, each of which must take some bytes within the limit: a
// peer that stops reading would otherwise hold the request for good. A write past the limit is
// cancelled and reported as timed_out.
template <class Stream, class Serializer>
asio::awaitable<boost::system::error_code> write_serialized(Stream& s, Serializer& sr,
                                                            std::optional<std::chrono::milliseconds> stall_limit) {
  if (!stall_limit) {
    auto [ec, n] = co_await bhttp::async_write(s, sr, tok);
    co_return ec;
  }
  const auto once = [](Stream& stream, Serializer& serializer) -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, tok);
    co_return ec;
  };
  while (!sr.is_done()) {
    auto bounded = quarn::detail::with_limit(*stall_limit, once(s, sr));
    const auto got = co_await std::move(bounded);
    if (!got) co_return asio::error::timed_out;
    if (*got) co_return *got;
  }
  co_return boost::system::error_code{};
}

// Writes the request; `peer_gone` tells whether a write failed because the peer closed,
// `source_failed` whether the body's source did.
template <class Stream>
asio::awaitable<Result<void>> write_request(Stream& s, const Target& t, StreamRequest& r,
                                            std::optional<std::chrono::milliseconds> stall_limit, bool& peer_gone,
                                            bool& source_failed) {
  const auto write_failed = [&](const boost::system::error_code& ec) {
    if (ec == asio::error::timed_out && stall_limit) return detail::send_stalled(*stall_limit);
    return Error(ErrorKind::Io, "send: " + ec.message());
  };
  bhttp::request<bhttp::buffer_body> req;
  req.version(11);
  const auto verb = bhttp::string_to_verb(r.method);
  if (verb == bhttp::verb::unknown) req.method_string(r.method);
  else req.method(verb);
  req.target(t.target);
  req.insert(bhttp::field::host, t.authority);
  for (const auto& h : r.headers) req.insert(h.name, h.value);
  if (r.body) req.content_length(r.body->size());
  else if (r.source && r.source_length) req.content_length(*r.source_length);
  else if (r.source) req.chunked(true);
  else if (r.method == "PUT" || r.method == "POST") req.content_length(0);

  bhttp::request_serializer<bhttp::buffer_body> sr{req};
  auto [hec, hn] = co_await bhttp::async_write_header(s, sr, tok);
  peer_gone = peer_closed(hec);
  if (hec) co_return fail(ErrorKind::Io, "send: " + hec.message());
  if (r.body) {
    req.body().data = r.body->data();
    req.body().size = r.body->size();
    req.body().more = false;
    auto writing = write_serialized(s, sr, stall_limit);
    const auto ec = co_await std::move(writing);
    peer_gone = peer_closed(ec);
    if (ec) co_return std::unexpected(write_failed(ec));
  } else if (r.source) {
    std::uint64_t total = 0;
    for (;;) {
      auto piece = co_await r.source();
      if (!piece) {
        source_failed = true;
        co_return std::unexpected(std::move(piece.error()).context("request body"));
      }
      total += piece->size();
      if (r.source_length && total > *r.source_length)
        co_return fail(ErrorKind::Invalid, "request body longer than its length");
      const bool last = piece->empty();
      if (last && r.source_length && total != *r.source_length)
        co_return fail(ErrorKind::Invalid, "request body shorter than its length");
      req.body().data = last ? nullptr : piece->data();
      req.body().size = piece->size();
      req.body().more = !last;
      auto writing = write_serialized(s, sr, stall_limit);
      auto ec = co_await std::move(writing);
      if (ec == bhttp::error::need_buffer) ec = {};
      peer_gone = peer_closed(ec);
      if (ec) co_return std::unexpected(write_failed(ec));
      if (last) break;
    }
  }
  co_return Result<void>{};
}

// Reads the head of the answer (skipping 100 Continue); `nothing_came` tells whether the
// connection ended before any answer byte.
template <class Stream>
asio::awaitable<Result<void>> read_head(Stream& s, beast::flat_buffer& buffer, std::optional<Parser>& slot,
                                        bool head_request, bool& nothing_came) {
  for (;;) {
    auto& parser = slot.emplace();
    if (head_request) parser.skip(true);
    parser.body_limit(boost::none);
    const bool empty_before = buffer.size() == 0;
    auto [ec, n] = co_await bhttp::async_read_header(s, buffer, parser, tok);
    if (ec) {
      nothing_came = empty_before && (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
                                      ec == asio::error::eof || ec == asio::ssl::error::stream_truncated);
      co_return fail(ErrorKind::Io, "receive: " + ec.message());
    }
    if (parser.get().result_int() != 100) co_return Result<void>{};
  }
}

template <class Stream>
asio::awaitable<Result<std::size_t>> read_body_some(Stream& s, beast::flat_buffer& buffer, Parser& parser, char* out,
                                                    std::size_t size) {
  parser.get().body().data = out;
  parser.get().body().size = size;
  make_parser_room(buffer);
  auto [ec, n] = co_await bhttp::async_read(s, buffer, parser, tok);
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) co_return fail(ErrorKind::Io, "receive: " + ec.message());
  co_return size - parser.get().body().size;
}

// Raw body bytes into `out`. On plain TCP a read that the socket can answer at once runs inline,
// not as a completion posted to the runtime, which saves a thread wake-up per read; every so often
// one goes through the queue anyway, so a fast sender cannot keep other tasks off this thread.
// `certain` of the `size` bytes are sure to come (they belong to the body): a read that has to wait
// for the socket is woken once about that many are there, not for each segment.
asio::awaitable<Result<std::size_t>> read_raw(Connection& c, char* out, std::size_t size, std::size_t certain = 0) {
  constexpr std::size_t inline_run = 8 << 20;
  boost::system::error_code ec;
  std::size_t n = 0;
  if (c.tls) {
    auto [rec, rn] = co_await c.tls->read_some(out, size, certain);
    ec = rec;
    n = rn;
  } else {
    auto& socket = c.plain->socket();
    const bool queued = c.inline_bytes >= inline_run;
    if (queued) c.inline_bytes = 0;
    else if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec && !queued) {
      n = socket.read_some(asio::buffer(out, size), ec);
      c.inline_bytes += n;
    }
    if (queued || ec == asio::error::would_block || ec == asio::error::try_again) {
      c.low_water.before_wait(socket, certain);
      auto [rec, rn] = co_await socket.async_read_some(asio::buffer(out, size), tok);
      ec = rec;
      n = rn;
    }
  }
  // The parser's word for a body cut short, as the parsed path reports it.
  if (ec == asio::error::eof) ec = bhttp::error::partial_message;
  if (ec) co_return fail(ErrorKind::Io, "receive: " + ec.message());
  co_return n;
}

// Fills `out` (up to `size`) from a body of known length: first what came in with the head, then
// from the socket.
asio::awaitable<Result<std::size_t>> read_body_direct(Connection& c, char* out, std::size_t size) {
  auto& buffer = c.buffer;
  std::size_t got = std::min(size, buffer.size());
  if (got > 0) {
    asio::buffer_copy(asio::buffer(out, got), buffer.data());
    buffer.consume(got);
  }
  while (got < size) {
    auto n = co_await read_raw(c, out + got, size - got, size - got);
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  co_return got;
}

// Fills `out` (up to `size`, less only at the body's end) from a chunked body: framing from the
// connection's buffer, data from the buffer and then straight from the socket. Framing lines come
// into the buffer a little at a time, so little data is ever copied out of it.
asio::awaitable<Result<std::size_t>> read_body_chunked(Connection& c, ChunkedFraming& framing, char* out,
                                                       std::size_t size) {
  constexpr std::size_t framing_read = 4096;
  auto& buffer = c.buffer;
  std::size_t filled = 0;
  while (filled < size) {
    auto used = framing.take(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    if (!used) co_return fail(ErrorKind::Io, "receive: " + used.error().message);
    buffer.consume(*used);
    if (framing.done()) break;
    if (framing.in_data()) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(framing.data_left(), size - filled));
      std::size_t got = 0;
      if (buffer.size() > 0) {
        got = asio::buffer_copy(asio::buffer(out + filled, want), buffer.data());
        buffer.consume(got);
      } else {
        auto n = co_await read_raw(c, out + filled, want, want);
        if (!n) co_return std::unexpected(n.error());
        got = *n;
      }
      framing.took_data(got);
      filled += got;
      continue;
    }
    // Within a framing line: more of it.
    auto n = co_await read_raw(c, static_cast<char*>(buffer.prepare(framing_read).data()), framing_read);
    if (!n) co_return std::unexpected(n.error());
    buffer.commit(*n);
  }
  co_return filled;
}

}  // namespace

StreamResponse::StreamResponse() = default;
StreamResponse::StreamResponse(StreamResponse&&) noexcept = default;
StreamResponse& StreamResponse::operator=(StreamResponse&&) noexcept = default;
StreamResponse::~StreamResponse() = default;

std::optional<std::string> StreamResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (beast::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

bool StreamResponse::finished() const { return !state_ || state_->done; }

asio::awaitable<Result<std::string>> StreamResponse::next_chunk() {
  std::string chunk;
  auto r = co_await read_chunk(chunk);
  if (!r) co_return std::unexpected(r.error());
  co_return chunk;
}

asio::awaitable<Result<void>> StreamResponse::read_chunk(std::string& chunk, std::size_t at_least) {
  chunk.clear();
  if (!state_ || state_->done) co_return Result<void>{};
  auto& st = *state_;
  if (st.h2) {
    auto r = co_await st.h2->read_body(chunk, st.client->options.buffer_bytes, at_least);
    if (!r || chunk.empty()) {
      st.done = true;
      st.h2.reset();
      chunk.clear();
    }
    co_return r;
  }
  // Sized without zero-filling: every byte handed back is one the parser wrote.
  resize_for_overwrite(chunk, st.client->options.buffer_bytes);
  auto n = co_await read_into(chunk.data(), chunk.size());
  if (!n) {
    chunk.clear();
    co_return std::unexpected(n.error());
  }
  chunk.resize(*n);
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> StreamResponse::read_into(char* out, std::size_t size) {
  if (!state_ || state_->done || size == 0) co_return 0;
  auto& st = *state_;
  size = std::min(size, st.client->options.buffer_bytes);
  if (st.h2) {
    std::string piece;
    auto r = co_await st.h2->read_body(piece, size);
    if (!r || piece.empty()) {
      st.done = true;
      st.h2.reset();
    }
    if (!r) co_return std::unexpected(r.error());
    std::copy(piece.begin(), piece.end(), out);
    co_return piece.size();
  }
  if (st.remaining || st.chunked) {
    // Statements, not a conditional expression: g++ 12 mis-compiles co_await inside ?:.
    Result<std::size_t> n = 0;
    if (st.remaining)
      n = co_await read_body_direct(*st.conn, out, static_cast<std::size_t>(std::min<std::uint64_t>(size, *st.remaining)));
    else
      n = co_await read_body_chunked(*st.conn, *st.chunked, out, size);
    if (!n) {
      st.done = true;
      st.conn.reset();
      co_return std::unexpected(n.error());
    }
    if (st.remaining) *st.remaining -= *n;
    if (st.remaining ? *st.remaining == 0 : st.chunked->done()) st.body_ended();
    co_return *n;
  }
  std::size_t got = 0;
  while (got == 0 && !st.parser->is_done()) {
    // Statements, not a conditional expression: g++ 12 mis-compiles co_await inside ?:.
    Result<std::size_t> n = 0;
    if (st.conn->tls) n = co_await read_body_some(*st.conn->tls, st.conn->buffer, *st.parser, out, size);
    else n = co_await read_body_some(*st.conn->plain, st.conn->buffer, *st.parser, out, size);
    if (!n) {
      st.done = true;
      st.conn.reset();
      co_return std::unexpected(n.error());
    }
    got = *n;
  }
  if (st.parser->is_done()) st.body_ended();
  co_return got;
}

asio::awaitable<Result<std::string>> StreamResponse::read_all(std::size_t limit) {
  std::string out;
  std::string piece_storage;
  for (;;) {
    auto read = co_await read_chunk(piece_storage);
    if (!read) co_return std::unexpected(read.error());
    const std::string* piece = &piece_storage;
    if (piece->empty()) co_return out;
    if (out.size() + piece->size() > limit) {
      state_->done = true;
      state_->conn.reset();
      state_->h2.reset();
      co_return fail(ErrorKind::Invalid, fmt::format("response body over {} bytes", limit));
    }
    out += *piece;
  }
}

Result<StreamClient> StreamClient::create(StreamClientOptions options) {
  try {
    auto impl = std::make_shared<Impl>(std::move(options));
    impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
    // Roots of the caller's own go in a store of this context's own, with the system's; without
    // them the system's shared store goes in before the first TLS connection.
    if (!impl->options.extra_root_pems.empty()) {
      impl->tls.set_default_verify_paths();
      for (const auto& pem : impl->options.extra_root_pems) impl->tls.add_certificate_authority(asio::buffer(pem));
    }
    impl->tls.set_verify_mode(asio::ssl::verify_peer);
    static constexpr unsigned char http1_only[] = "\x08http/1.1";
    static constexpr unsigned char h2_and_http1[] = "\x02h2\x08http/1.1";
    const bool h2 = impl->options.http2 != Http2::Off;
    if (SSL_CTX_set_alpn_protos(impl->tls.native_handle(), h2 ? h2_and_http1 : http1_only,
                                h2 ? sizeof h2_and_http1 - 1 : sizeof http1_only - 1) != 0)
      return fail(ErrorKind::Other, "http client: cannot set ALPN");
    return StreamClient(std::move(impl));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, fmt::format("http client: {}", e.what()));
  }
}

const StreamClientOptions& StreamClient::options() const { return impl_->options; }

std::size_t StreamClient::connections_opened() const { return impl_->opened.load(); }

std::size_t StreamClient::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [origin, list] : impl_->idle) n += list.size();
  return n;
}

asio::awaitable<Result<StreamResponse>> StreamClient::send(StreamRequest request) const {
  auto target = split_target(request.url);
  if (!target) co_return std::unexpected(target.error());
  const bool replayable = !request.source || request.source_again;
  // Sending again starts a streamed body over.
  const auto rewind = [&request] {
    if (request.source) request.source = request.source_again();
  };
  const bool head_request = request.method == "HEAD";
  // An https connection whose origin chose HTTP/1.1 while it was asked about HTTP/2.
  std::unique_ptr<Connection> preopened;
  if (target->scheme == "https" && impl_->options.http2 != Http2::Off) {
    const auto mode =
        impl_->options.http2 == Http2::Adaptive ? detail::H2WindowMode::Adaptive : detail::H2WindowMode::Fixed;
    for (int attempt = 0;; ++attempt) {
      auto origin = impl_->origin_h2(target->origin());
      std::shared_ptr<detail::H2Session> session;
      bool reused = false;
      {
        auto guard = co_await origin->setup.lock();
        if (!guard) co_return fail(ErrorKind::Cancelled, "connect: cancelled");
        if (!origin->http1) {
          session = origin->session.lock();
          reused = session && session->usable();
          if (!reused) {
            session.reset();
            auto opened = co_await impl_->open(*target);
            if (!opened) co_return std::unexpected(opened.error());
            const unsigned char* proto = nullptr;
            unsigned proto_len = 0;
            SSL_get0_alpn_selected((*opened)->tls->native_handle(), &proto, &proto_len);
            if (proto_len == 2 && proto[0] == 'h' && proto[1] == '2') {
              auto ex = co_await asio::this_coro::executor;
              auto started =
                  detail::H2Session::start(std::move((*opened)->tls->stream()), mode, ex, impl_->options.stall_limit);
              if (!started) co_return std::unexpected(started.error());
              session = std::move(*started);
              origin->session = session;
            } else {
              origin->http1 = true;
              preopened = std::move(*opened);
            }
          }
        }
      }
      if (!session) break;

      detail::H2Request h2r;
      h2r.method = request.method;
      h2r.authority = target->authority;
      h2r.path = target->target;
      h2r.headers = request.headers;
      if (request.body) {
        h2r.has_body = true;
        h2r.content_length = request.body->size();
      } else if (request.source) {
        h2r.has_body = true;
        h2r.content_length = request.source_length;
      } else if (request.method == "PUT" || request.method == "POST") {
        h2r.content_length = 0;
      }
      auto stream = session->submit(h2r);
      if (!stream) {
        if (attempt == 0) continue;
        co_return std::unexpected(stream.error());
      }
      Result<void> sent;
      if (request.body) {
        const bool any = !request.body->empty();
        std::string whole = *request.body;
        sent = co_await (*stream)->write_body(std::move(whole));
        std::string end;
        if (sent && any) sent = co_await (*stream)->write_body(std::move(end));
      } else if (request.source) {
        std::uint64_t total = 0;
        for (;;) {
          auto piece = co_await request.source();
          if (!piece) {
            sent = std::unexpected(std::move(piece.error()).context("request body"));
            break;
          }
          total += piece->size();
          const bool last = piece->empty();
          if (request.source_length && total > *request.source_length) {
            sent = fail(ErrorKind::Invalid, "request body longer than its length");
            break;
          }
          if (last && request.source_length && total != *request.source_length) {
            sent = fail(ErrorKind::Invalid, "request body shorter than its length");
            break;
          }
          sent = co_await (*stream)->write_body(std::move(*piece));
          if (!sent || last) break;
        }
      }
      if (!sent) co_return std::unexpected(sent.error());
      unsigned status = 0;
      std::vector<Header> headers;
      bool refused = false;
      bool nothing_came = false;
      auto head = co_await (*stream)->read_head(status, headers, refused, nothing_came);
      if (!head) {
        // Sent again only when the server cannot have acted on it.
        if (attempt == 0 && replayable && (refused || (reused && nothing_came && idempotent(request.method)))) {
          rewind();
          continue;
        }
        co_return std::unexpected(head.error());
      }
      StreamResponse out;
      out.status = status;
      out.version = 20;
      out.headers = std::move(headers);
      auto state = std::make_unique<StreamResponse::State>();
      state->client = impl_;
      // An answer that ended with its head (HEAD, 204, an empty body) is finished at once, as on
      // HTTP/1.1.
      if ((*stream)->finished()) state->done = true;
      else state->h2 = std::move(*stream);
      out.state_ = std::move(state);
      co_return out;
    }
  }
  const auto here = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = std::move(preopened);
    bool reused = false;
    if (!conn && attempt == 0) {
      conn = impl_->take_idle(target->origin());
      if (conn && !move_to(*conn, here)) conn.reset();
      reused = conn != nullptr;
    }
    if (!conn) {
      auto opened = co_await impl_->open(*target);
      if (!opened) co_return std::unexpected(opened.error());
      conn = std::move(*opened);
    }
    auto state = std::make_unique<StreamResponse::State>();
    state->client = impl_;
    bool nothing_came = false;
    bool peer_gone = false;
    Result<void> wrote;
    bool source_failed = false;
    const auto stall_limit = impl_->options.stall_limit;
    if (conn->tls) wrote = co_await write_request(*conn->tls, *target, request, stall_limit, peer_gone, source_failed);
    else wrote = co_await write_request(*conn->plain, *target, request, stall_limit, peer_gone, source_failed);
    Result<void> head = wrote;
    if (wrote || peer_gone) {
      bool answer_came_late = false;
      Result<void> read = Result<void>{};
      if (conn->tls) read = co_await read_head(*conn->tls, conn->buffer, state->parser, head_request, answer_came_late);
      else read = co_await read_head(*conn->plain, conn->buffer, state->parser, head_request, answer_came_late);
      // After a failed write only an answer that did come counts; otherwise the write's error stands.
      if (wrote || read) {
        head = std::move(read);
        nothing_came = answer_came_late;
      } else {
        nothing_came = true;
      }
    } else {
      nothing_came = true;
    }
    state->reusable = static_cast<bool>(wrote);
    if (!head) {
      if (reused && nothing_came && replayable && !source_failed && idempotent(request.method)) {
        rewind();
        continue;
      }
      co_return std::unexpected(head.error());
    }
    StreamResponse out;
    const auto& msg = state->parser->get();
    out.status = msg.result_int();
    out.version = msg.version();
    for (const auto& f : msg) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    state->conn = std::move(conn);
    if (state->parser->is_done()) {
      state->body_ended();
    } else if (state->parser->chunked()) {
      state->chunked.emplace();
    } else if (const auto length = state->parser->content_length(); length) {
      state->remaining = *length;
    }
    out.state_ = std::move(state);
    co_return out;
  }
}

}  // namespace quarn::http
