#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: each request goes to the test's
// handler, which picks the answer (and may delay it). Connections are served one at a time and
// closed after each answer; every request is recorded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn::testing {

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering
};

class HttpStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  explicit HttpStub(Handler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:<port>

  std::vector<StubRequest> requests() const;
  std::size_t count(std::string_view path) const;

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

// A listening TCP socket on 127.0.0.1 on a free port (written to `port`), or -1.
int listen_on_loopback(std::uint16_t& port, int backlog = 16);

// The request line's method and target and the header fields (names in lower case) of a request
// head, without its closing blank line.
struct RequestHead {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
};
RequestHead parse_request_head(const std::string& head);

// The value of `name` in a form-encoded body or query ("+" and %XX decoded), or empty.
std::string form_value(std::string_view form, std::string_view name);

}  // namespace quarn::testing
