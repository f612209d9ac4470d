/*
 * Turns the text of a listen address into a listening, non-blocking socket. The text is split at
 * its last colon, getaddrinfo lists the candidates, and bind_one tries the IPv4 and IPv6 ones in
 * order until one succeeds. A failing system call comes back as an Error, whose kind tells a taken
 * port from other trouble.
 */
#include "webd/shell/listen_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/core.h>

namespace quarn::webd {

namespace {

// EADDRINUSE alone becomes Conflict, the kind start-up passes on to its busy-port step instead of
// stopping at once.
Error os_error(int err) {
  return Error(err == EADDRINUSE ? ErrorKind::Conflict : ErrorKind::Io,
               fmt::format("{} (os error {})", std::strerror(err), err));
}

Result<UniqueFd> bind_one(const addrinfo& ai) {
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::unexpected(os_error(errno));
  const int one = 1;
  // Limits the socket to IPv6, so binding [::] does not also claim the port for IPv4.
  if (ai.ai_family == AF_INET6) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // A restart soon after the last copy ended must not wait for its connections in TIME_WAIT; a
  // live listener on the address is still refused.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) return std::unexpected(os_error(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(os_error(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return fd;
}

}  // namespace

Result<UniqueFd> bind_listen_address(std::string_view addr) {
  // The last colon, because an IPv6 host has its own: "[::1]:7777" gives "[::1]" and "7777".
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(ErrorKind::Invalid, "invalid socket address");
  std::string_view host = addr.substr(0, colon);
  const std::string_view port_text = addr.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "80x" fails on `end`; 65536 fails on the range.
  // Port 0 passes, and the kernel picks one.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return fail(ErrorKind::Invalid, "invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string host_text(host), service = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), service.c_str(), &hints, &res);
  if (rc != 0)
    return fail(ErrorKind::Io, fmt::format("failed to lookup address information: {}",
                                           rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  // Stands only when no IPv4 or IPv6 candidate exists; otherwise the last attempt's result
  // replaces it.
  Result<UniqueFd> last = fail(ErrorKind::Invalid, "could not resolve to any address");
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    last = bind_one(*p);
    if (last) break;
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace quarn::webd
