/*
 * Builds interface entries from a list of adapter addresses, and asks the kernel which local
 * address it would pick towards a peer. Both forms of local_ips end in the same code; the
 * one-argument form reads the current adapters first. Entries carry port 0, since they name an
 * address and no socket.
 */
#include "nat/local_ips.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/lan_addresses.hpp"

namespace quarn {

namespace {

LocalInterface entry_of(const platform::AdapterAddress& a, const IpAddress& ip) {
  return {a.index, a.name, *SocketAddress::parse(ip.to_string(), 0)};
}

const platform::AdapterAddress* holder_of(const std::vector<platform::AdapterAddress>& adapters, const IpAddress& ip) {
  const auto it = std::ranges::find(adapters, ip, &platform::AdapterAddress::ip);
  return it == adapters.end() ? nullptr : &*it;
}

}  // namespace

std::vector<LocalInterface> local_ips(const std::vector<IpAddress>& requested,
                                      const std::vector<platform::AdapterAddress>& adapters) {
  std::vector<LocalInterface> out;
  if (!requested.empty()) {
    // A request never falls back to the automatic list: if no adapter holds a requested address,
    // the result is empty. An address requested twice gives two entries.
    for (const auto& ip : requested)
      if (const auto* a = holder_of(adapters, ip)) out.push_back(entry_of(*a, ip));
    return out;
  }
  std::set<std::string> seen;
  for (const auto& ip : lan_ipv4_addrs(adapters)) {
    if (!ip.is_v4()) continue;
    const auto* a = holder_of(adapters, ip);
    // The set is keyed by adapter name, so an adapter with two LAN addresses yields one entry, for
    // whichever address comes first.
    if (a != nullptr && seen.insert(a->name).second) out.push_back(entry_of(*a, ip));
  }
  return out;
}

std::vector<LocalInterface> local_ips(const std::vector<IpAddress>& requested) {
  return local_ips(requested, platform::enumerate_adapter_addresses());
}

std::optional<SocketAddress> local_addr_for(const SocketAddress& peer) {
  const int family = peer.family();
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  UdpSocket sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  const SocketAddress any = family == AF_INET ? SocketAddress::ipv4_any() : SocketAddress::ipv6_any();
  if (::bind(sock.fd(), any.data(), any.size()) != 0) return std::nullopt;
  // Connecting a datagram socket makes the kernel choose a route and source address; before this,
  // getsockname would report the wildcard.
  if (::connect(sock.fd(), peer.data(), peer.size()) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return SocketAddress(reinterpret_cast<const sockaddr*>(&local), len);
}

}  // namespace quarn
