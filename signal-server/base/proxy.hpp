#pragma once
// Trusted reverse proxies and the client address of a request behind them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

struct ProxyNetwork {
  IpAddr address;  // as written; bits past the prefix are ignored when matching
  std::uint8_t prefix = 0;

  // Same family and the first `prefix` bits equal.
  bool contains(const IpAddr& ip) const;
  friend bool operator==(const ProxyNetwork&, const ProxyNetwork&) = default;
};

// One piece of QUARN_TRUSTED_PROXIES: a network, nothing for a blank piece, or the warning line
// to print for a malformed one.
Result<std::optional<ProxyNetwork>> parse_proxy_entry(std::string_view piece);

bool inside_any(std::span<const ProxyNetwork> networks, const IpAddr& ip);

// Whether the TCP peer's forwarding headers are believed: inside a listed network, or, with no
// list, whenever trust_proxy is on.
bool trusted_peer(const IpAddr& peer, bool trust_proxy, std::span<const ProxyNetwork> trusted_proxies);

// The address that limits, budgets and logs key on. Forwarding headers count only when the TCP peer
// is a trusted proxy (or, with no list, when trust_proxy is on). x-forwarded-for is read from the
// right, skipping trusted proxies, because its left part is whatever the client wrote.
// `forwarded_for` holds every x-forwarded-for line of the request joined by ", ".
IpAddr client_addr(std::optional<std::string_view> forwarded_for, std::optional<std::string_view> real_ip,
                   const IpAddr& peer, bool trust_proxy, std::span<const ProxyNetwork> trusted_proxies);

}  // namespace quarn::hub
