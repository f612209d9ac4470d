#pragma once
// A page's `/api/events` socket for the tests: the upgrade with the page's headers, then a reader
// thread that keeps every text message, started at once or (for a page that stalls) when asked.
// Every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quarn::webd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct PageSocketOptions {
  std::optional<std::string> host;    // default 127.0.0.1:<port>
  std::optional<std::string> origin;  // default http://127.0.0.1:<port>; "" leaves it out
  std::string token;
  int receive_buffer = 0;   // SO_RCVBUF before connecting; 0 keeps the system's
  bool read_at_once = true;
};

class PageSocket {
 public:
  PageSocket(std::uint16_t port, PageSocketOptions o) : ws_(io_) {
    auto& sock = ws_.next_layer();
    sock.open(asio::ip::tcp::v4());
    if (o.receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(o.receive_buffer));
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    const std::string host = o.host.value_or("127.0.0.1:" + std::to_string(port));
    const std::string origin = o.origin.value_or("http://127.0.0.1:" + std::to_string(port));
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
      req.set("x-quarn-token", o.token);
    }));
    ws_.handshake(response_, host, "/api/events", ec);
    status_ = response_.result_int();
    if (ec) return;
    open_ = true;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard lock(mu_);
        ++pongs_;
        cv_.notify_all();
      }
    });
    if (o.read_at_once) start_reading();
  }
  ~PageSocket() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (reader_.joinable()) reader_.join();
  }

  bool open() const { return open_; }
  unsigned status() const { return status_; }
  const websocket::response_type& response() const { return response_; }

  void start_reading() {
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        std::lock_guard lock(mu_);
        if (ec) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        messages_.push_back(beast::buffers_to_string(buffer.data()));
        cv_.notify_all();
      }
    });
  }

  // Only before start_reading, or on a socket whose reader is not running.
  void ping() { ws_.ping({}); }
  void close() { ws_.close(websocket::close_code::normal); }

  // True once `n` messages have arrived (within a generous bound).
  bool wait_messages(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return messages_.size() >= n; });
  }
  // True once a message satisfying `pred` has arrived.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      for (const auto& m : messages_)
        if (pred(m)) return true;
      return false;
    });
  }
  bool wait_pong(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pongs_ > 0; });
  }
  bool wait_ended(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return ended_; });
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The messages from the `from`th on (none when fewer have arrived).
  std::vector<std::string> messages_from(std::size_t from) const {
    std::lock_guard lock(mu_);
    if (from >= messages_.size()) return {};
    return {messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end()};
  }
  // One read on this thread (no reader running): the next text message.
  std::optional<std::string> read_one() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  websocket::response_type response_;
  unsigned status_ = 0;
  bool open_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  int pongs_ = 0;
  bool ended_ = false;
};

}  // namespace quarn::webd::testing
