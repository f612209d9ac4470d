#pragma once
// A TCP stream whose first reads give back bytes that were read from the socket ahead of it. The
// HTTP server reads an upgrade request in chunks, so a client that sends its first WebSocket frames
// right behind the request has them in the server's buffer, not in the socket; the WebSocket reads
// them from here before it reads the socket.
//
// Its writes are whole and one at a time: each completes only once all its bytes are out, and one
// started while another runs waits its turn. The session's writer puts bursts of frames straight on
// this layer, past the WebSocket, while the WebSocket writes its own control frames (pongs, pings,
// the close); so neither can land in the middle of the other. Include only from translation units
// that use Beast.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quarn::hub {

class ReadAheadStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit ReadAheadStream(boost::asio::ip::tcp::socket socket)
      : next_(std::move(socket)), turn_(std::make_shared<WriteTurn>()) {}
  ReadAheadStream(ReadAheadStream&&) noexcept = default;
  ReadAheadStream& operator=(ReadAheadStream&&) = delete;
  ~ReadAheadStream() {
    if (turn_) turn_->gone = true;
  }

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

  // Writes all of `buffers` (see above).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WholeWrite<ConstBuffers>{turn_, &next_, buffers}, token, next_);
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
  // Whose turn it is to write. Shared with the writes in flight, which may finish after the stream
  // is gone (its socket closed under them); what still waits then is only dropped.
  struct WriteTurn {
    bool busy = false;
    bool gone = false;
    std::deque<std::move_only_function<void()>> waiting;

    // The next waiting write gets the turn as it is; with none waiting it is free.
    void pass_on(const executor_type& ex) {
      if (waiting.empty()) {
        busy = false;
        return;
      }
      auto next = std::move(waiting.front());
      waiting.pop_front();
      boost::asio::post(ex, std::move(next));
    }
  };

  template <class ConstBuffers>
  struct WholeWrite {
    enum class Step : unsigned char { Start, Resumed, Written };
    std::shared_ptr<WriteTurn> turn;
    next_layer_type* next;
    ConstBuffers buffers;
    Step step = Step::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          if (turn->busy) {
            step = Step::Resumed;
            turn->waiting.emplace_back([self = std::move(self)]() mutable { self(); });
            return;
          }
          turn->busy = true;
          break;
        case Step::Resumed:
          if (turn->gone) {
            turn->waiting.clear();
            self.complete(boost::asio::error::operation_aborted, 0);
            return;
          }
          break;
        case Step::Written:
          if (turn->gone)
            turn->waiting.clear();
          else
            turn->pass_on(next->get_executor());
          self.complete(ec, n);
          return;
      }
      step = Step::Written;
      // Taken out first: the move of `self` below moves this object too.
      auto& stream = *next;
      const ConstBuffers bytes = buffers;
      boost::asio::async_write(stream, bytes, std::move(self));
    }
  };

  next_layer_type next_;
  std::shared_ptr<WriteTurn> turn_;
  std::string ahead_;
};

}  // namespace quarn::hub
