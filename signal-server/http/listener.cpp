/*
 * Turns an address text into a listening socket and reads back the address it was given.
 * bind_tcp_listener leaves ":port" texts to bind_port_only; other texts become candidates through
 * parse_literal or, failing that, the resolver, and bind_one tries them in turn until one listens.
 * A ListenSocket holds the descriptor from its creation on, so an early error return closes the
 * half-made socket.
 */
#include "signal-server/http/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "signal-server/base/decimal.hpp"

namespace quarn::hub {

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  // Without this check, a self-move would close the descriptor and then lose it. Otherwise the
  // socket held so far is closed first, and the source is left at -1 so that its destructor closes
  // nothing.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership without closing: the caller must now close the descriptor. The object is
// invalid afterwards, and a second call returns -1.
int ListenSocket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

Error os_error(int err) { return Error(ErrorKind::Io, fmt::format("{} (os error {})", std::strerror(err), err)); }

SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  SocketAddr out;
  if (ss.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b{};
    // The address bytes are copied as they stand, being in network order on both sides; only the
    // port needs converting.
    std::memcpy(b.data(), &s6.sin6_addr, 16);
    out.ip = IpAddr::v6(b);
    out.port = ntohs(s6.sin6_port);
  } else {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &s4.sin_addr, 4);
    out.ip = IpAddr::v4(b);
    out.port = ntohs(s4.sin_port);
  }
  return out;
}

// Fills `ss` and returns the length of the form used, which bind() needs along with the pointer.
// Clearing it first leaves the fields not set here, such as the IPv6 scope id, at zero.
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ip.is_v6()) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(a.port);
    std::memcpy(&s6.sin6_addr, a.ip.bytes(), 16);
    return sizeof(sockaddr_in6);
  }
  auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
  s4.sin_family = AF_INET;
  s4.sin_port = htons(a.port);
  std::memcpy(&s4.sin_addr, a.ip.bytes(), 4);
  return sizeof(sockaddr_in);
}

// The kernel caps a listen backlog at its own maximum (net.core.somaxconn), so asking for the
// largest value gets that maximum: a burst of connects is queued instead of dropped.
constexpr int LISTEN_BACKLOG = std::numeric_limits<int>::max();

struct Recipe {
  bool dual_stack = false;
};

Result<ListenSocket> bind_one(const SocketAddr& addr, Recipe recipe) {
  const int family = addr.ip.is_v6() ? AF_INET6 : AF_INET;
  // Close-on-exec is set as the socket is made, so a program started from another thread at that
  // moment cannot inherit it.
  ListenSocket sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::unexpected(os_error(errno));
  const int zero = 0, one = 1;
  // Linux makes IPv6 sockets dual-stack by default, so the plain form has to ask for IPv6 only.
  const int* v6only = recipe.dual_stack ? &zero : &one;
  // This has to come before bind(): the system does not let the option change on a bound socket.
  if (family == AF_INET6 && ::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, v6only, sizeof(int)) != 0)
    return std::unexpected(os_error(errno));
  // Connections of a killed hub linger in TIME_WAIT; without reuse a restart could not bind the
  // same address for a minute. Two live listeners on one address are still refused.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::unexpected(os_error(errno));
  sockaddr_storage ss;
  const socklen_t len = to_sockaddr(addr, ss);
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return std::unexpected(os_error(errno));
  if (::listen(sock.fd(), LISTEN_BACKLOG) != 0) return std::unexpected(os_error(errno));
  // The present flags are read first so that O_NONBLOCK is added to them instead of replacing
  // them.
  const int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return sock;
}

std::optional<SocketAddr> parse_literal(std::string_view text) {
  if (text.starts_with("[")) {
    // For "[::1]:8080" the "]:" is found at 4, so the address is the 3 characters from 1, "::1",
    // and the port text starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = IpAddr::parse_v6(text.substr(1, close - 1));
    auto port = parse_decimal<std::uint16_t>(text.substr(close + 2), false);
    if (!ip || !port) return std::nullopt;
    return SocketAddr{*ip, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only an IPv4 literal passes here. "localhost:8080" gives nullopt, which sends
  // bind_tcp_listener on to the resolver.
  auto ip = IpAddr::parse_v4(text.substr(0, colon));
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), false);
  if (!ip || !port) return std::nullopt;
  return SocketAddr{*ip, *port};
}

Result<ListenSocket> bind_port_only(const std::string& address) {
  auto port = parse_decimal<std::uint16_t>(std::string_view(address).substr(1), true);
  if (!port) return fail(ErrorKind::Invalid, fmt::format("bad port in bind address \"{}\"", address));
  const Recipe recipe{true};
  auto v6 = bind_one(SocketAddr{IpAddr::v6({}), *port}, recipe);
  if (v6) return v6;
  // When both attempts fail, the caller gets the IPv4 error; the IPv6 one is dropped.
  return bind_one(SocketAddr{IpAddr::v4({}), *port}, recipe);
}

}  // namespace

// Asks the system instead of remembering the requested address, so a socket bound to port 0
// reports the port it was really given.
Result<SocketAddr> ListenSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(os_error(fd_ < 0 ? EBADF : errno));
  return from_sockaddr(ss);
}

// Also false when the address cannot be read. A dual-stack socket counts as IPv6.
bool ListenSocket::is_v6() const {
  auto a = local_addr();
  return a && a->ip.is_v6();
}

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> Result<std::vector<SocketAddr>> {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No service name is passed, so the entries carry no port; it is filled in below.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0)
      return fail(ErrorKind::Io, fmt::format("failed to lookup address information: {}",
                                             rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    std::vector<SocketAddr> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
      auto a = from_sockaddr(ss);
      a.port = port;
      out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

Result<ListenSocket> bind_tcp_listener(const std::string& address, const Resolver& resolver) {
  if (address.starts_with(":")) return bind_port_only(address);

  std::vector<SocketAddr> candidates;
  if (auto literal = parse_literal(address)) {
    candidates.push_back(*literal);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail(ErrorKind::Invalid, "invalid socket address");
    auto port = parse_decimal<std::uint16_t>(std::string_view(address).substr(colon + 1), true);
    if (!port) return fail(ErrorKind::Invalid, "invalid port value");
    auto resolved = resolver(address.substr(0, colon), *port);
    if (!resolved) return std::unexpected(resolved.error());
    candidates = std::move(*resolved);
  }
  if (candidates.empty()) return fail(ErrorKind::Invalid, "could not resolve to any address");
  Result<ListenSocket> last = fail(ErrorKind::Invalid, "could not resolve to any address");
  // The first candidate that listens wins. If none does, the error returned is that of the last
  // one tried.
  for (const auto& c : candidates) {
    last = bind_one(c, Recipe{false});
    if (last) return last;
  }
  return last;
}

std::string bound_address_text(const ListenSocket& socket, const std::string& fallback) {
  auto a = socket.local_addr();
  return a ? a->to_string() : fallback;
}

}  // namespace quarn::hub
