#include "nat/ice_url.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

#ifndef QUARN_DEFAULT_STUN_URL
#define QUARN_DEFAULT_STUN_URL "stun:stun.l.google.com:19302"
#endif

namespace quarn {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_reg_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  // unreserved, sub-delims and percent-encoding of RFC 3986
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_ipv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

Result<IceServerUrl> parse_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return fail(ErrorKind::Invalid, "missing scheme");
  const std::string scheme = lower(url.substr(0, colon));
  IceServerUrl out;
  if (scheme == "stun") out.scheme = IceUrlScheme::Stun;
  else if (scheme == "stuns") out.scheme = IceUrlScheme::Stuns;
  else if (scheme == "turn") out.scheme = IceUrlScheme::Turn;
  else if (scheme == "turns") out.scheme = IceUrlScheme::Turns;
  else return fail(ErrorKind::Invalid, fmt::format("unknown scheme \"{}\"", scheme));
  const bool turn = out.scheme == IceUrlScheme::Turn || out.scheme == IceUrlScheme::Turns;
  const bool tls = out.scheme == IceUrlScheme::Stuns || out.scheme == IceUrlScheme::Turns;
  out.transport = out.scheme == IceUrlScheme::Turns ? IceUrlTransport::Tcp : IceUrlTransport::Udp;

  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) return fail(ErrorKind::Invalid, "unexpected \"//\" after the scheme");
  if (rest.find('@') != std::string_view::npos) return fail(ErrorKind::Invalid, "user information is not allowed");
  if (rest.find('/') != std::string_view::npos) return fail(ErrorKind::Invalid, "a path is not allowed");

  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::Invalid, "unterminated IPv6 literal");
    out.host = std::string(rest.substr(1, close - 1));
    if (!is_ipv6(out.host)) return fail(ErrorKind::Invalid, fmt::format("invalid IPv6 literal \"{}\"", out.host));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(ErrorKind::Invalid, "unexpected text after the IPv6 literal");
      port_text = rest.substr(1);
      if (port_text.empty()) return fail(ErrorKind::Invalid, "empty port");
    }
  } else {
    const auto pc = rest.find(':');
    out.host = std::string(rest.substr(0, pc));
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return fail(ErrorKind::Invalid, "empty port");
    }
    if (out.host.empty()) return fail(ErrorKind::Invalid, "missing host");
    if (!std::ranges::all_of(out.host, is_reg_name_char)) return fail(ErrorKind::Invalid, fmt::format("invalid host \"{}\"", out.host));
  }
  if (out.host.empty()) return fail(ErrorKind::Invalid, "missing host");

  out.port = tls ? 5349 : 3478;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535 ||
        !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; }))
      return fail(ErrorKind::Invalid, fmt::format("invalid port \"{}\"", port_text));
    out.port = static_cast<std::uint16_t>(value);
  }

  if (!query.empty() || url.find('?') != std::string_view::npos) {
    if (!turn) return fail(ErrorKind::Invalid, "a query is not allowed in a STUN URL");
    constexpr std::string_view key = "transport=";
    if (!lower(query).starts_with(key)) return fail(ErrorKind::Invalid, fmt::format("unknown query \"{}\"", query));
    const std::string transport = lower(query.substr(key.size()));
    if (transport == "udp" && out.scheme == IceUrlScheme::Turn) out.transport = IceUrlTransport::Udp;
    else if (transport == "tcp") out.transport = IceUrlTransport::Tcp;
    else return fail(ErrorKind::Invalid, fmt::format("unsupported transport \"{}\"", query.substr(key.size())));
  }
  return out;
}

std::string stun_url_from_env() {
  return env_trimmed("QUARN_STUN_URL").value_or(QUARN_DEFAULT_STUN_URL);
}

boost::asio::awaitable<Result<std::vector<std::string>>> resolve_ice_host(std::string host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || is_ipv6(host)) co_return std::vector<std::string>{host};
  auto lookup = [host]() -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
      return fail(ErrorKind::Other, fmt::format("resolve {}: {}", host, gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    std::vector<std::string> v4s, v6s;
    for (auto* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET)
        v4s.emplace_back(inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text));
      else if (a->ai_family == AF_INET6)
        v6s.emplace_back(inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text));
    }
    for (auto& s : v6s)
      if (std::ranges::find(v4s, s) == v4s.end()) v4s.push_back(std::move(s));
    if (v4s.empty()) return fail(ErrorKind::Other, fmt::format("resolve {}: no address", host));
    return v4s;
  };
  co_return co_await spawn_blocking(std::move(lookup));
}

}  // namespace quarn
