#include "agent/webseed/webseed_policy.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"

namespace quarn {
namespace {

namespace ip = boost::asio::ip;

// The parts of a seed URL the checks look at, from the normalised URL (scheme and host lower case).
struct SeedUrl {
  std::string scheme;
  std::string host_text;  // as in the URL: an IPv6 literal keeps its brackets
  boost::urls::host_type host_type = boost::urls::host_type::none;
  std::string host_address;  // without brackets, for literals
  std::optional<std::uint16_t> explicit_port;
  bool has_host = false;
};

std::optional<SeedUrl> parse_seed_url(std::string_view text) {
  auto parsed = parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  try {
    boost::urls::url u(*parsed);
    u.normalize();
    SeedUrl out;
    out.scheme = std::string(u.scheme());
    out.has_host = u.has_authority() && !u.encoded_host().empty();
    out.host_text = std::string(u.encoded_host());
    out.host_type = u.host_type();
    out.host_address = std::string(u.host_address());
    if (u.has_port() && !u.port().empty()) out.explicit_port = u.port_number();
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool disallowed_v4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239) || a.to_uint() == 0 ||
         a.to_uint() == 0xffffffffu || (b[0] == 100 && (b[1] & 0xc0) == 64);
}

bool disallowed_v6(const ip::address_v6& a) {
  if (a.is_v4_mapped()) return disallowed_v4(ip::make_address_v4(ip::v4_mapped, a));
  const auto b = a.to_bytes();
  return a.is_unspecified() || a.is_loopback() || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// An IP literal host: the address, or none for a name.
std::optional<ip::address> literal_address(const SeedUrl& u) {
  boost::system::error_code ec;
  if (u.host_type == boost::urls::host_type::ipv4 || u.host_type == boost::urls::host_type::ipv6) {
    auto a = ip::make_address(u.host_address, ec);
    if (!ec) return a;
  }
  return std::nullopt;
}

bool all_allowed(const std::vector<SeedEndpoint>& endpoints) {
  if (endpoints.empty()) return false;
  for (const auto& e : endpoints)
    if (is_disallowed_addr(e.address)) return false;
  return true;
}

}  // namespace

SeedResolver system_seed_resolver() {
  return [](const std::string& host, std::uint16_t port) -> Result<std::vector<SeedEndpoint>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return fail(ErrorKind::NotFound, ::gai_strerror(rc));
    std::vector<SeedEndpoint> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::array<unsigned char, 4> bytes{};
        std::memcpy(bytes.data(), &sa->sin_addr, 4);
        out.push_back({ip::make_address_v4(bytes), port});
      } else if (ai->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::array<unsigned char, 16> bytes{};
        std::memcpy(bytes.data(), &sa->sin6_addr, 16);
        out.push_back({ip::make_address_v6(bytes, sa->sin6_scope_id), port});
      }
    }
    ::freeaddrinfo(list);
    return out;
  };
}

bool is_disallowed_addr(const ip::address& address) {
  return address.is_v4() ? disallowed_v4(address.to_v4()) : disallowed_v6(address.to_v6());
}

bool seed_address_allowed(std::string_view url, const SeedResolver& resolve) {
  if (webseed_allow_local()) return true;
  const auto u = parse_seed_url(url);
  if (!u || !web_scheme(u->scheme) || !u->has_host) return false;
  const std::uint16_t port = u->explicit_port.value_or(default_port(u->scheme));
  if (auto literal = literal_address(*u)) return !is_disallowed_addr(*literal);
  auto endpoints = resolve(u->host_text, port);
  return endpoints && all_allowed(*endpoints);
}

bool seed_address_allowed(std::string_view url) { return seed_address_allowed(url, system_seed_resolver()); }

SeedResolution resolve_seed_host(std::string_view url, const SeedResolver& resolve) {
  const auto u = parse_seed_url(url);
  if (!u) return SeedRefusal{"web-seed: unparseable url"};
  if (!web_scheme(u->scheme)) return SeedRefusal{"web-seed: scheme not allowed"};
  if (!u->has_host) return SeedRefusal{"web-seed: url has no host"};
  const std::string disallowed = "web-seed: " + u->host_text + " resolves to a disallowed address";
  // A literal connects to itself, so there is nothing to pin; it is still vetted, so the pull never
  // relies on the catalog check having run.
  if (auto literal = literal_address(*u)) {
    if (is_disallowed_addr(*literal)) return SeedRefusal{disallowed};
    return SeedNoPin{};
  }
  const std::uint16_t port = u->explicit_port.value_or(default_port(u->scheme));
  auto endpoints = resolve(u->host_text, port);
  if (!endpoints) return SeedRefusal{"web-seed: cannot resolve " + u->host_text + ": " + endpoints.error().message};
  if (!all_allowed(*endpoints)) return SeedRefusal{disallowed};
  return SeedPin{u->host_text, std::move(*endpoints)};
}

SeedResolution resolve_seed_host(std::string_view url) { return resolve_seed_host(url, system_seed_resolver()); }

std::string seed_origin_key(std::string_view url) {
  const auto u = parse_seed_url(url);
  if (!u) return std::string(url);
  const std::uint16_t port = u->explicit_port.value_or(default_port(u->scheme));
  return u->scheme + "://" + u->host_text + ":" + std::to_string(port);
}

bool webseed_lookup(EjectedSeeds& ejected, std::string_view url) {
  const std::string key = seed_origin_key(url);
  std::lock_guard lock(ejected.mu);
  return ejected.keys.contains(key);
}

void eject_webseed(EjectedSeeds& ejected, std::string_view url) {
  std::string key = seed_origin_key(url);
  std::lock_guard lock(ejected.mu);
  ejected.keys.insert(std::move(key));
}

bool webseed_allow_local() {
  const auto v = env_value("QUARN_WEBSEED_ALLOW_LOCAL");
  if (!v) return false;
  const std::string_view s(*v);
  if (s == "1") return true;
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != "true"[i]) return false;
  return true;
}

PullSecsSetting read_webseed_pull_secs() {
  const auto v = env_value("QUARN_WEBSEED_PULL_SECS");
  if (!v || !is_valid_utf8(*v)) return {};
  std::string_view s = trim_white_space(*v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return {};
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return {};
    n = n * 10 + digit;
  }
  if (n == 0) return {PullSecsSetting::Kind::Disabled, 0};
  return {PullSecsSetting::Kind::Seconds, n};
}

}  // namespace quarn
