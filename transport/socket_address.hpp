#pragma once
// An IPv4 or IPv6 socket address as the kernel takes it, without pulling a networking library into
// the headers that pass addresses around.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

class SocketAddress {
 public:
  SocketAddress() = default;
  // Copies `len` bytes of an AF_INET or AF_INET6 address; anything else gives an empty address.
  SocketAddress(const sockaddr* addr, socklen_t len);

  // "127.0.0.1" or "::1" (no brackets, no scope) and a port; nothing when the text is no IP address.
  static std::optional<SocketAddress> parse(std::string_view ip, std::uint16_t port);
  static SocketAddress ipv4_any(std::uint16_t port = 0);
  static SocketAddress ipv6_any(std::uint16_t port = 0);

  bool empty() const { return len_ == 0; }
  int family() const { return empty() ? AF_UNSPEC : storage_.ss_family; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }

  // The form a socket of `socket_family` sends to: IPv4 addresses become v4-mapped IPv6 ones for
  // dual-stack IPv6 sockets; anything else is unchanged.
  SocketAddress for_socket_family(int socket_family) const;

  std::string ip_string() const;  // "10.0.0.1", "fe80::1"
  std::string to_string() const;  // "10.0.0.1:443", "[fe80::1]:443"

  bool operator==(const SocketAddress& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

}  // namespace quarn
