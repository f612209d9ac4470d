#pragma once
// Listening TCP sockets from the hub's address texts (-addr, -relay-tcp-addr). The socket is a plain
// descriptor here; the HTTP server and the relay hand it to the runtime themselves.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

// Owns one listening, non-blocking, close-on-exec socket.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(int fd) : fd_(fd) {}
  ListenSocket(ListenSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release();
  // The bound address, or an error when the system cannot tell.
  Result<SocketAddr> local_addr() const;
  bool is_v6() const;

 private:
  int fd_ = -1;
};

// Turns a host name and port into candidate addresses, in the resolver's order.
using Resolver = std::function<Result<std::vector<SocketAddr>>(const std::string& host, std::uint16_t port)>;
Resolver system_resolver();

// ":port" binds [::] dual-stack (0.0.0.0 when that fails); any other text is a literal socket
// address or "host:port", tried in order. Every form reuses the address and listens with the
// system's largest backlog. Errors carry the system's text; a bad port gives
// `bad port in bind address ":web"`.
Result<ListenSocket> bind_tcp_listener(const std::string& address, const Resolver& resolver = system_resolver());

// The bound address in its usual form ([::]:8080), or `fallback` when it cannot be read.
std::string bound_address_text(const ListenSocket& socket, const std::string& fallback);

}  // namespace quarn::hub
