#pragma once
// A client of the daemon's local web API that sends what the page sends: Host and Origin naming
// the daemon, the access token, and on POST and DELETE the CSRF token. Each can be left out or
// replaced, to see what the guard makes of it. One connection per request, closed after it; every
// wait is bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

struct DaemonReply {
  int status = 0;  // 0: no answer
  std::string head;  // the status line and headers, without the blank line
  std::string body;
  // The first value of a header (name in any case), none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class DaemonClient {
 public:
  // A client of the daemon at `address` ("127.0.0.1", "::1") and `port`, with the token and CSRF
  // token it sends.
  DaemonClient(std::string address, std::uint16_t port, std::optional<std::string> token,
               std::optional<std::string> csrf = std::nullopt);

  // What the client sends; none leaves the header out. Host and Origin start as the daemon's own
  // ("127.0.0.1:<port>", "http://127.0.0.1:<port>").
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> token;  // as x-quarn-token
  std::optional<std::string> csrf;   // as x-quarn-csrf, on POST and DELETE only
  std::vector<std::string> extra_headers;  // whole lines such as "Cookie: a=b"
  // The local address to connect from (another 127.x.y.z, say); none lets the system choose.
  std::optional<std::string> source;

  DaemonReply send(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::string& content_type = {}) const;
  DaemonReply get(const std::string& target) const { return send("GET", target); }
  DaemonReply post(const std::string& target, const std::string& body = "{}",
                   const std::string& content_type = "application/json") const {
    return send("POST", target, body, content_type);
  }
  DaemonReply del(const std::string& target) const { return send("DELETE", target); }

  // GET /api/csrf and keep its "csrf" member as the CSRF token; false when the daemon gives none.
  bool fetch_csrf();

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string address_;
  std::uint16_t port_;
};

}  // namespace quarn::testing
