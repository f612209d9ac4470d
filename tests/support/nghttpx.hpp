#pragma once
// nghttpx (Debian's nghttp2-proxy) as a TLS front before a backend on loopback: it offers h2 and
// http/1.1 by ALPN with a certificate from a throw-away authority, and passes every request to
// the backend over HTTP/1.1, as a terminating front does before the hub.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace quarn::testing {

// Where the front listens and what it passes on; the defaults are a front on loopback before a
// backend on loopback with no access log.
struct NghttpxOptions {
  std::string frontend_host = "127.0.0.1";
  std::uint16_t frontend_port = 0;  // 0: a free port
  std::string backend_host = "127.0.0.1";
  std::string netns;         // run inside this network namespace ("" for this one)
  bool access_log = false;   // one line a request, read by access_log()
  bool forwarded_for = false;  // adds X-Forwarded-For with the client's address
  // The HTTP/2 windows (stream and connection) the front announces for what clients send it;
  // 0 keeps nghttpx's 65,535 bytes.
  std::uint32_t http2_window = 0;
};

class Nghttpx {
 public:
  // `names`: the certificate's DNS names and IP addresses.
  explicit Nghttpx(std::uint16_t backend_port, std::vector<std::string> names = {"localhost", "127.0.0.1"},
                   NghttpxOptions options = {});
  Nghttpx(const Nghttpx&) = delete;
  Nghttpx& operator=(const Nghttpx&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // https://<frontend host>:<port>
  std::string base_url() const;
  // "<method> <path> <protocol> <status> <body bytes sent>" a line, empty without the option.
  std::string access_log() const;

 private:
  TempDir dir_{"quarn-nghttpx"};
  std::string error_;
  std::string ca_pem_;
  std::uint16_t port_ = 0;
  NghttpxOptions options_;
  ChildProcess proxy_;
};

}  // namespace quarn::testing
