#pragma once
// What an HTTP handler sees of one request. The header has been read; the handler reads the body
// (or streams it), answers, or takes the connection over (a WebSocket upgrade). Include only from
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

namespace quarn::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using HeaderParser = http::request_parser<http::empty_body>;
using StringResponse = http::response<http::string_body>;

class HttpExchange {
 public:
  HttpExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
               boost::asio::ip::tcp::endpoint peer)
      : stream_(stream), buffer_(buffer), parser_(parser), header_(parser.get().base()), peer_(peer),
        body_done_(parser.is_done()), wants_keep_alive_(parser.get().keep_alive()) {
    if (auto len = parser.content_length()) declared_length_ = *len;
  }

  const http::request_header<>& request() const { return header_; }
  std::string_view target() const { return request().target(); }
  http::verb method() const { return request().method(); }
  // Every line of the named header joined by ", "; nothing when absent.
  std::optional<std::string> header(std::string_view name) const;

  // The TCP peer (a proxy's address when one forwards the request).
  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }

  // The whole body, refused above `limit` bytes (kind Invalid; kind Io when it is cut or malformed).
  boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit);
  // Whether the body has been read to its end (a request without one has).
  bool body_done() const { return body_done_; }
  // Answers. A small body the handler left unread (a refusal on the header alone) is read and
  // dropped first, so that the client's bytes still on their way meet no reset and the connection
  // serves the next request; a larger one, or one that does not come in time, closes the
  // connection after the answer.
  boost::asio::awaitable<Result<void>> respond(StringResponse res);

  // For handlers that stream a body or upgrade: the raw parts (the parser holds the request with an
  // empty body, ready for a WebSocket accept or a body parser). Once the handler calls take_over()
  // the server leaves the connection alone after the handler returns. A handler given the raw
  // parts may read the body itself: what it left of it is then never dropped.
  beast::tcp_stream& stream() {
    raw_parts_out_ = true;
    return stream_;
  }
  beast::flat_buffer& buffer() {
    raw_parts_out_ = true;
    return buffer_;
  }
  HeaderParser& parser() {
    raw_parts_out_ = true;
    return parser_;
  }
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
  // An HTTP/1.1 client that waits for "100 Continue" before it sends the body.
  bool expects_continue() const;
  // Whether the unread body can be dropped before the answer: no read of it began, here or by the
  // handler through the raw parts, its length was declared and is small, and the client is sending
  // it rather than waiting to be told to.
  bool unread_body_droppable() const;
  boost::asio::awaitable<void> drop_unread_body();

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  http::request_header<> header_;
  boost::asio::ip::tcp::endpoint peer_;
  std::shared_ptr<void> slot_;
  std::optional<std::uint64_t> declared_length_;
  bool body_done_ = false;
  bool wants_keep_alive_ = false;
  bool taken_ = false;
  bool responded_ = false;
  bool keep_alive_ = false;
  bool continued_ = false;  // a read of the body began (and "100 Continue" was sent if asked for)
  bool raw_parts_out_ = false;
};

// The request's body as it arrives: each call yields the bytes read since the last (never more
// than a read buffer), "" once the body has ended; fails (kind Invalid) past `limit` bytes,
// declared or sent, and (kind Io) when the body is cut or malformed, and from then on. The source
// reads through `ex`, so it is used only while the handler runs, and instead of read_body. A reply
// sent before the end closes the connection after it.
quarn::http::BodySource request_body_source(HttpExchange& ex, std::uint64_t limit);

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// ::ffff:a.b.c.d as a.b.c.d; any other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

}  // namespace quarn::httpd
