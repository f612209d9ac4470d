// An S3-compatible endpoint on loopback that keeps nothing: every body is read and thrown away,
// each part is held `part_hold` before its answer (the time a store takes), a multipart upload is
// created and completed at once, every object is missing. It stands where a real store would, so
// a bench can see what the hub itself holds while uploads go through it.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "bench/discard_listener.hpp"

namespace quarn::bench {

class DiscardS3 {
 public:
  explicit DiscardS3(std::chrono::milliseconds part_hold)
      : listener_([part_hold](const DiscardListener::Head& req, boost::asio::any_io_executor ex) {
          return answer(req, std::move(ex), part_hold);
        }, 2, 1024) {}

  std::string endpoint() const { return listener_.endpoint(); }
  std::uint64_t bytes_discarded() const { return listener_.bytes_discarded(); }

 private:
  static boost::asio::awaitable<DiscardListener::Reply> answer(const DiscardListener::Head& req,
                                                               boost::asio::any_io_executor ex,
                                                               std::chrono::milliseconds hold) {
    namespace http = boost::beast::http;
    const std::string target(req.target());
    const http::verb method = req.method();
    DiscardListener::Reply res{http::status::ok, 11};
    if (target.find("uploads") != std::string::npos && method == http::verb::post) {
      res.body() = "<InitiateMultipartUploadResult><UploadId>discard</UploadId></InitiateMultipartUploadResult>";
    } else if (target.find("uploadId=") != std::string::npos && method == http::verb::post) {
      res.body() = "<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>";
    } else if (method == http::verb::put) {
      if (target.find("partNumber=") != std::string::npos) {
        boost::asio::steady_timer wait(ex, hold);
        co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      res.set(http::field::etag, "\"part\"");
    } else if (method == http::verb::head) {
      res.result(http::status::not_found);
    } else if (method == http::verb::delete_) {
      res.result(http::status::no_content);
    } else if (method == http::verb::get && target.find("list-type") != std::string::npos) {
      res.body() = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
    } else {
      res.result(http::status::not_found);
      res.body() = "<Error><Code>NoSuchKey</Code></Error>";
    }
    co_return res;
  }

  DiscardListener listener_;
};

}  // namespace quarn::bench
