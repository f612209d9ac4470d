#include "webd/http/host_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "core/text.hpp"

namespace quarn::webd {

namespace {

// Four decimal numbers of 0 to 255 joined by dots, none with a leading zero.
std::optional<unsigned> strict_ipv4_first_octet(std::string_view s) {
  unsigned first = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (digits > 1 && s.front() == '0')) return std::nullopt;
    if (part == 0) first = value;
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return first;
}

bool is_ipv6_loopback_text(std::string_view s) {
  // inet_pton takes the standard text forms and no zone index.
  if (s.empty() || s.size() > 45) return false;
  const std::string text(s);
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&a);
}

// The port after a value's host part: its number, 80 when none is named, nothing when what follows
// the host is not ":" and decimal digits of a port.
std::optional<std::uint16_t> port_after_host(std::string_view value) {
  std::string_view rest;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return 80;
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return 80;
    rest = value.substr(colon);
  }
  if (rest.empty()) return 80;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool authority_allowed(std::string_view authority, bool remote, std::span<const std::string> allowed_hosts,
                       std::uint16_t port) {
  const auto host = host_part(authority);
  if (host.empty() || !host_allowed(host, remote, allowed_hosts)) return false;
  const auto named = port_after_host(authority);
  return named && *named == port;
}

}  // namespace

std::string_view host_part(std::string_view value) {
  if (value.starts_with('[')) {
    value.remove_prefix(1);
    return value.substr(0, value.find(']'));
  }
  return value.substr(0, value.find(':'));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  if (auto first = strict_ipv4_first_octet(host)) return *first == 127;
  return is_ipv6_loopback_text(host);
}

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_local_peer(const std::optional<boost::asio::ip::address>& peer) {
  if (!peer) return false;
  if (peer->is_v4()) return (peer->to_v4().to_uint() >> 24) == 127;
  return peer->to_v6() == boost::asio::ip::address_v6::loopback();
}

bool host_allowed(std::string_view host, bool remote, std::span<const std::string> allowed_hosts) {
  const auto lower = ascii_lower(host);
  if (!remote && is_loopback_host(lower)) return true;
  return std::find(allowed_hosts.begin(), allowed_hosts.end(), lower) != allowed_hosts.end();
}

bool request_allowed(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                     const std::optional<boost::asio::ip::address>& peer,
                     std::span<const std::string> allowed_hosts, std::uint16_t port) {
  const bool remote = !is_local_peer(peer);
  if (!host || !is_header_text(*host) || !authority_allowed(*host, remote, allowed_hosts, port)) return false;
  if (!origin || !is_header_text(*origin)) return true;
  const auto sep = origin->find("://");
  if (sep == std::string_view::npos || origin->substr(0, sep) != "http") return false;
  auto authority = origin->substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  return authority_allowed(authority, remote, allowed_hosts, port);
}

}  // namespace quarn::webd
