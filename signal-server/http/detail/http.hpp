#pragma once
// What a hub HTTP handler sees of one request. The header has been read; the handler reads the
// body (or streams it), answers, or takes the connection over (WebSocket upgrade). Include only from
// translation units that use Beast anyway.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "signal-server/base/hub_config.hpp"
#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using HeaderParser = http::request_parser<http::empty_body>;
using StringResponse = http::response<http::string_body>;

class HttpExchange {
 public:
  HttpExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
               boost::asio::ip::tcp::endpoint peer)
      : stream_(stream), buffer_(buffer), parser_(parser), header_(parser.get().base()), peer_(peer),
        body_done_(parser.is_done()), wants_keep_alive_(parser.get().keep_alive()) {}

  const http::request_header<>& request() const { return header_; }
  std::string_view target() const { return request().target(); }
  http::verb method() const { return request().method(); }
  // Every line of the named header joined by ", "; nothing when absent.
  std::optional<std::string> header(std::string_view name) const;

  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
  IpAddr peer_ip() const;
  // The request's client address behind trusted proxies.
  IpAddr client_ip(const HubConfig& config) const;

  // The whole body, refused above `limit` bytes.
  boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit);
  // Whether the body has been read to its end (a request without one has).
  bool body_done() const { return body_done_; }
  boost::asio::awaitable<Result<void>> respond(StringResponse res);

  // For handlers that stream a body or upgrade: the raw parts (the parser holds the request with an
  // empty body, ready for a WebSocket accept or a body parser). Once the handler calls take_over()
  // the server leaves the connection alone after the handler returns.
  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  HeaderParser& parser() { return parser_; }
  void take_over() { taken_ = true; }
  // The connection's place under the server's connection caps; a handler that takes the
  // connection over keeps it for as long as the connection lives. Empty when the server counts
  // nothing.
  std::shared_ptr<void> connection_slot() const { return slot_; }
  void set_connection_slot(std::shared_ptr<void> slot) { slot_ = std::move(slot); }

  bool taken() const { return taken_; }
  bool responded() const { return responded_; }
  bool keep_alive() const { return keep_alive_; }

 private:
  friend quarn::http::BodySource request_body_source(HttpExchange& ex, std::uint64_t limit);
  // Answers "Expect: 100-continue" once, when the handler first reads: a request refused before
  // that never has its body sent.
  boost::asio::awaitable<Result<void>> continue_if_expected();

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  http::request_header<> header_;
  boost::asio::ip::tcp::endpoint peer_;
  std::shared_ptr<void> slot_;
  bool body_done_ = false;
  bool wants_keep_alive_ = false;
  bool taken_ = false;
  bool responded_ = false;
  bool keep_alive_ = false;
  bool continued_ = false;
};

// The request's body as it arrives: each call yields the bytes read since the last (never more
// than a read buffer), "" once the body has ended; fails (kind Invalid) past `limit` bytes,
// declared or sent, and (kind Io) when the body is cut or malformed, and from then on. The source
// reads through `ex`, so it is used only while the handler runs, and instead of read_body. A reply
// sent before the end closes the connection after it.
quarn::http::BodySource request_body_source(HttpExchange& ex, std::uint64_t limit);

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// Caps on the TCP connections the server holds, counted from the accept on (0: no cap).
struct ConnectionCaps {
  std::uint32_t max_total = 0;
  std::uint32_t max_per_addr = 0;
  // Peers that name their clients in forwarding headers (trusted proxies): only the total counts
  // them here; their clients are counted by the handlers, which see the headers.
  std::function<bool(const IpAddr& peer)> names_its_clients;
  // Answers the first request of a connection over a cap; the connection closes after it. Empty:
  // a plain 503.
  HttpHandler over_capacity;
};

struct Router {
  HttpHandler handler;
  ConnectionCaps caps;
};

IpAddr ip_from(const boost::asio::ip::address& a);

}  // namespace quarn::hub
