#pragma once
// coturn on a free loopback port with a TURN REST shared secret (no TLS, loopback peers allowed), or
// on an address inside a test's network namespace.

#include <cstdint>
#include <string>

#include "tests/support/process.hpp"

namespace quarn::testing {

class Coturn {
 public:
  explicit Coturn(std::string secret = "quarn-test-secret", std::string realm = "quarn.test");
  // Inside namespace `ns`, listening and relaying on `ip` (an address of that namespace).
  Coturn(const std::string& ns, std::string ip, std::string secret = "quarn-test-secret",
         std::string realm = "quarn.test");
  ~Coturn() = default;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  const std::string& realm() const { return realm_; }
  const std::string& ip() const { return ip_; }
  std::string url() const;  // "turn:<ip>:<port>?transport=udp"

 private:
  std::string secret_;
  std::string realm_;
  std::string ip_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  TempDir dir_{"quarn-turn"};
  ChildProcess proc_;
  std::string error_;

  void start(const std::string& ns);
};

// Sends one STUN Binding request over UDP and tells whether a success response came back.
bool stun_binding_ok(const std::string& ip, std::uint16_t port, int timeout_ms = 500);

}  // namespace quarn::testing
