// An S3-compatible endpoint on loopback that keeps nothing: every body is read and thrown away,
// each part is held `part_hold` before its answer (the time a store takes), a multipart upload is
// created and completed at once, every object is missing. It stands where a real store would, so
// a bench can see what the hub itself holds while uploads go through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quarn::bench {

class DiscardS3 {
 public:
  explicit DiscardS3(std::chrono::milliseconds part_hold) : hold_(part_hold), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(1024);
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~DiscardS3() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  DiscardS3(const DiscardS3&) = delete;
  DiscardS3& operator=(const DiscardS3&) = delete;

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
    boost::beast::flat_buffer buffer;
    std::string sink(256 * 1024, '\0');
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_result); ec) co_return;
      while (!parser.is_done()) {
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_result);
        if (ec && ec != http::error::need_buffer) co_return;
        discarded_ += sink.size() - parser.get().body().size;
      }
      const auto& req = parser.get();
      const std::string target(req.target());
      http::response<http::string_body> res{http::status::ok, 11};
      if (target.find("uploads") != std::string::npos && req.method() == http::verb::post) {
        res.body() = "<InitiateMultipartUploadResult><UploadId>discard</UploadId></InitiateMultipartUploadResult>";
      } else if (target.find("uploadId=") != std::string::npos && req.method() == http::verb::post) {
        res.body() = "<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>";
      } else if (req.method() == http::verb::put) {
        if (target.find("partNumber=") != std::string::npos) {
          boost::asio::steady_timer wait(stream.get_executor(), hold_);
          co_await wait.async_wait(as_result);
        }
        res.set(http::field::etag, "\"part\"");
      } else if (req.method() == http::verb::head) {
        res.result(http::status::not_found);
      } else if (req.method() == http::verb::delete_) {
        res.result(http::status::no_content);
      } else if (req.method() == http::verb::get && target.find("list-type") != std::string::npos) {
        res.body() = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
      } else {
        res.result(http::status::not_found);
        res.body() = "<Error><Code>NoSuchKey</Code></Error>";
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (auto [ec, n] = co_await http::async_write(stream, res, as_result); ec || !req.keep_alive()) co_return;
    }
  }

  std::chrono::milliseconds hold_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> discarded_{0};
  std::thread threads_[2];
};

}  // namespace quarn::bench
