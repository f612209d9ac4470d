#pragma once
// A TCP stream whose first reads give back bytes that were read from the socket ahead of it. The
// HTTP server reads an upgrade request in chunks, so a client that sends its first WebSocket frames
// right behind the request has them in the server's buffer, not in the socket; the WebSocket reads
// them from here before it reads the socket. Include only from translation units that use Beast.

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quarn::hub {

class ReadAheadStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit ReadAheadStream(boost::asio::ip::tcp::socket socket) : next_(std::move(socket)) {}

  // Bytes the next reads return before any from the socket.
  void set_read_ahead(std::string bytes) { ahead_ = std::move(bytes); }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (ahead_.empty()) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          const auto n = boost::asio::buffer_copy(b, boost::asio::buffer(ahead_));
          ahead_.erase(0, n);
          if (ahead_.empty()) std::string().swap(ahead_);  // an idle session keeps no spare bytes
          // Never complete inside the initiating call.
          boost::asio::post(next_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket's closing handshake ends the TCP connection as it would on the plain stream.
  friend void teardown(boost::beast::role_type role, ReadAheadStream& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ReadAheadStream& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }

 private:
  next_layer_type next_;
  std::string ahead_;
};

}  // namespace quarn::hub
