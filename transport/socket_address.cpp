/*
 * Builds IPv4 and IPv6 socket addresses from kernel structures, text or wildcards, and converts
 * and prints them. The factories fill a zeroed structure and pass it through the one checking
 * constructor, which either stores it with the exact size of its family or leaves the object
 * empty. The other methods branch on the family, so an empty address has port 0, prints as an
 * empty string and ignores a new port. Ports stay in network byte order inside the storage.
 */
#include "transport/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/core.h>

namespace quarn {

SocketAddress::SocketAddress(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return;
  if ((addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) ||
      (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6))) {
    // A larger `len`, such as that of a sockaddr_storage, is cut to the family's own size;
    // equality compares sizes, so the excess must not count.
    len_ = addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&storage_, addr, len_);
  }
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

SocketAddress SocketAddress::ipv4_any(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

SocketAddress SocketAddress::ipv6_any(std::uint16_t port) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

void SocketAddress::set_port(std::uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

SocketAddress SocketAddress::for_socket_family(int socket_family) const {
  if (socket_family != AF_INET6 || family() != AF_INET) return *this;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // Already in network byte order, so it is copied without htons.
  v6.sin6_port = v4->sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (family() == AF_INET6) return fmt::format("[{}]:{}", ip_string(), port());
  if (family() == AF_INET) return fmt::format("{}:{}", ip_string(), port());
  return "";
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Compares the whole structure, including the port and an IPv6 scope id. An IPv4 address differs
  // from its v4-mapped form, and two empty addresses are equal.
  return len_ == other.len_ && std::memcmp(&storage_, &other.storage_, len_) == 0;
}

}  // namespace quarn
