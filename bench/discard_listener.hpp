// An HTTP/1.1 listener on loopback that reads every request body and throws it away, then answers
// what `answer` makes of the request's head. It stands where a real server would, so a bench can
// see what the sender itself does (or what a hub holds) while the bytes leave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quarn::bench {

// Accepts loopback connections and runs one coroutine per connection, all on a single io_context
// shared by the listener's threads. Each connection takes its requests in turn: the head is
// parsed, the body is read into a scratch buffer that is overwritten again and again, and only
// then is the answer callback awaited and its reply written. Connections share the callback and
// the byte counter, so with more than one thread the callback can run concurrently and must allow
// for that.
class DiscardListener {
 public:
  using Head = boost::beast::http::request_header<>;
  using Reply = boost::beast::http::response<boost::beast::http::string_body>;
  // Runs once the body is gone; may wait (a store's time per part) on the connection's executor.
  using Answer = std::function<boost::asio::awaitable<Reply>(const Head&, boost::asio::any_io_executor)>;

  DiscardListener(Answer answer, int threads, int backlog) : answer_(std::move(answer)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(backlog);
    // Binding to port 0 lets the system choose a free port, so the real number has to be read back
    // for endpoint().
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the threads start, since run() returns at once when the context has no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DiscardListener() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  DiscardListener(const DiscardListener&) = delete;
  DiscardListener& operator=(const DiscardListener&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t bytes_discarded() const { return discarded_.load(); }

 private:
  using Stream = boost::beast::tcp_stream;
  static constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_result);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(Stream(std::move(socket))), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(Stream stream) {
    namespace http = boost::beast::http;
    // Kept across requests, because a read may already have taken in the start of the next one.
    boost::beast::flat_buffer buffer;
    std::string sink(256 * 1024, '\0');
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      // Beast's default limit for a request body is 1 MiB, which a 5 MiB part would exceed.
      parser.body_limit(boost::none);
      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result); ec) co_return;
      while (!parser.is_done()) {
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
        // need_buffer only means the sink is full with body still to come; the next pass offers
        // the whole sink again.
        if (ec && ec != http::error::need_buffer) co_return;
        // After the read, size is the room left: 62144 left of 262144 adds 200000.
        discarded_ += sink.size() - parser.get().body().size;
      }
      const auto& req = parser.get();
      Reply res = co_await answer_(req.base(), stream.get_executor());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (auto [ec, n] = co_await http::async_write(stream, res, as_result); ec || !req.keep_alive()) co_return;
    }
  }

  // Declared before io_ so that it outlives coroutines still suspended when the context is
  // destroyed.
  Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> discarded_{0};
  std::vector<std::thread> threads_;
};

}  // namespace quarn::bench
