#pragma once
// A small HTTP/1.1 byte-range server on 127.0.0.1, plain or TLS, for web-seed tests. It serves one
// file's bytes for "Range: bytes=a-b" requests with 206 answers; a script may replace any answer
// (other statuses, a body a byte too long or short, a redirect, a dropped connection) and sees every
// request first, so a test can act at a precise point of the exchange. Connections are served one
// at a time and closed after each answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::testing {

struct RangeRequest {
  std::size_t number = 0;  // 0 for the first request the server read
  std::string target;      // path and query as sent
  std::string range;       // the Range header's value, empty when absent
  std::string host;        // the Host header's value
};

struct RangeReply {
  unsigned status = 206;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Length
  std::optional<std::size_t> content_length;                 // none: the body's length
  bool drop = false;                                         // close without answering
};

class RangeServer {
 public:
  // No answer from the script: the normal answer for the request.
  using Script = std::function<std::optional<RangeReply>(const RangeRequest&)>;

  // `tls_names`: when not empty, the server speaks TLS with a certificate for these names, signed by
  // a throw-away authority (see ca_pem()).
  RangeServer(std::string content, Script script = {}, std::vector<std::string> tls_names = {});
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // The normal answer: 206 with the asked bytes, 416 for a range outside the content, 200 with
  // everything without a Range header.
  RangeReply normal_reply(const RangeRequest& request) const;

  std::vector<RangeRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  std::string content_;
  Script script_;
  std::string ca_pem_;
  void* tls_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<RangeRequest> requests_;
  std::thread thread_;
};

}  // namespace quarn::testing
