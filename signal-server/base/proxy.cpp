/*
 * Works out which address a request is charged to when reverse proxies may stand in front.
 * client_addr starts from the TCP peer and reads the headers only if trusted_peer accepts it,
 * trying x-forwarded-for, then the real-IP value, then falling back to the peer. The peer and
 * header addresses are unmapped first, so an IPv4 client seen through an IPv6 socket counts as the
 * same client.
 */
#include "signal-server/base/proxy.hpp"

#include <vector>

#include "core/text.hpp"
#include "signal-server/base/decimal.hpp"

namespace quarn::hub {

bool ProxyNetwork::contains(const IpAddr& ip) const {
  if (ip.is_v6() != address.is_v6()) return false;
  const std::uint8_t* a = address.bytes();
  const std::uint8_t* b = ip.bytes();
  unsigned bits = prefix;
  for (unsigned i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // Keeps the top `take` bits: with prefix 12 the second byte has take 4, and 0xff00 >> 4 cut to
    // eight bits is 0xf0. Prefix 0 skips the loop and matches the whole family.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

namespace {

// The trimmed header value as an address, or nothing when it is not plain visible ASCII or no address.
std::optional<IpAddr> header_ip(std::string_view value) {
  const auto t = trim_white_space(value);
  if (auto ip = IpAddr::parse(t)) return ip->unmapped();
  return std::nullopt;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  return true;
}

// Returns at least one piece, even for empty text, so from_forwarded_for may use front() and
// back().
std::vector<std::string_view> split_commas(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = v.find(',');
    out.push_back(v.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

std::optional<IpAddr> from_forwarded_for(std::string_view value, std::span<const ProxyNetwork> trusted) {
  const auto elements = split_commas(value);
  if (trusted.empty()) return header_ip(elements.back());  // trust_proxy alone: the last hop wrote it
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    auto ip = header_ip(*it);
    // An unreadable hop drops the whole header instead of being skipped; client_addr then turns to
    // real_ip.
    if (!ip) return std::nullopt;
    if (!inside_any(trusted, *ip)) return ip;
  }
  return header_ip(elements.front());  // every hop is one of ours
}

}  // namespace

Result<std::optional<ProxyNetwork>> parse_proxy_entry(std::string_view piece) {
  const auto entry = trim_white_space(piece);
  if (entry.empty()) return std::optional<ProxyNetwork>{};
  const auto warning = [&] {
    return fail(ErrorKind::Invalid,
                "quarn-signal: WARNING — ignoring malformed QUARN_TRUSTED_PROXIES entry " + std::string(entry));
  };
  const auto slash = entry.find('/');
  const auto addr_text = trim_white_space(entry.substr(0, slash));
  auto ip = IpAddr::parse(addr_text);
  if (!ip) return warning();
  // Without a slash the prefix is the full length, 32 or 128, so the entry matches one address.
  unsigned prefix = ip->bit_count();
  if (slash != std::string_view::npos) {
    auto p = parse_decimal<std::uint8_t>(trim_white_space(entry.substr(slash + 1)), true);
    if (!p || *p > ip->bit_count()) return warning();
    prefix = *p;
  }
  return std::optional<ProxyNetwork>{ProxyNetwork{*ip, static_cast<std::uint8_t>(prefix)}};
}

bool inside_any(std::span<const ProxyNetwork> networks, const IpAddr& ip) {
  for (const auto& n : networks)
    if (n.contains(ip)) return true;
  return false;
}

bool trusted_peer(const IpAddr& peer, bool trust_proxy, std::span<const ProxyNetwork> trusted_proxies) {
  // A non-empty list decides alone, and trust_proxy then has no effect.
  return trusted_proxies.empty() ? trust_proxy : inside_any(trusted_proxies, peer.unmapped());
}

IpAddr client_addr(std::optional<std::string_view> forwarded_for, std::optional<std::string_view> real_ip,
                   const IpAddr& peer, bool trust_proxy, std::span<const ProxyNetwork> trusted_proxies) {
  const IpAddr p = peer.unmapped();
  if (!trusted_peer(p, trust_proxy, trusted_proxies)) return p;
  if (forwarded_for && visible_ascii(*forwarded_for))
    if (auto ip = from_forwarded_for(*forwarded_for, trusted_proxies)) return *ip;
  if (real_ip && visible_ascii(*real_ip))
    if (auto ip = header_ip(*real_ip)) return *ip;
  return p;
}

}  // namespace quarn::hub
