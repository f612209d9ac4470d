/*
 * A small HTTP client over plain sockets that gives a test control of the request's headers and of
 * the address it comes from. Each send() opens a connection, writes one request, reads until the
 * server closes and splits the answer into status, head and body. The token, CSRF value, host and
 * origin live in the client and go out with later requests while they are set.
 */
#include "tests/support/daemon/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/json.hpp"

namespace quarn::testing {

namespace {

// No answer within this is a fault of the server, not a slow machine.
constexpr int IO_BOUND_SECONDS = 60;

// Takes numeric addresses only, IPv4 tried first; a host name gives false. `len` is set to the
// size of the family found, as bind and connect need it.
bool fill_address(const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_to(const std::string& address, std::uint16_t port, const std::optional<std::string>& source) {
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (!fill_address(address, port, to, to_len)) return -1;
  const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval bound{IO_BOUND_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // Binding must come before connecting. Port 0 lets the system choose the port, and a source of
  // the other address family makes the bind fail.
  if (source) {
    sockaddr_storage from{};
    socklen_t from_len = 0;
    if (!fill_address(*source, 0, from, from_len) || ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the server into an error instead of a SIGPIPE that would end the test program.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> DaemonReply::header(std::string_view name) const {
  const auto wanted = lower(name);
  // Starting at the first line break skips the status line. `head` has no closing line break, so
  // the last header ends at npos, which also ends the loop. The first header of that name wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const auto start = at + 2;
    const auto end = head.find("\r\n", start);
    const auto line = std::string_view(head).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == wanted) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

DaemonClient::DaemonClient(std::string address, std::uint16_t port, std::optional<std::string> token_,
                           std::optional<std::string> csrf_)
    : token(std::move(token_)), csrf(std::move(csrf_)), address_(std::move(address)), port_(port) {
  // An IPv6 address needs brackets before the port: "::1" with 8080 becomes "[::1]:8080".
  const bool v6 = address_.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
  host = authority;
  origin = "http://" + authority;
}

// When there is no connection or no readable HTTP answer, the reply comes back as it was
// constructed, without an exception.
DaemonReply DaemonClient::send(const std::string& method, const std::string& target, const std::string& body,
                               const std::string& content_type) const {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (host) req += "Host: " + *host + "\r\n";
  if (origin) req += "Origin: " + *origin + "\r\n";
  if (token) req += "x-quarn-token: " + *token + "\r\n";
  if (csrf && (method == "POST" || method == "DELETE")) req += "x-quarn-csrf: " + *csrf + "\r\n";
  for (const auto& line : extra_headers) req += line + "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  // A POST, PUT or PATCH states its length even when the body is empty, so the server does not
  // have to guess whether one follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The read loop below stops when the server closes, so the server is asked to close after this
  // answer.
  req += "Connection: close\r\n\r\n";
  req += body;

  DaemonReply reply;
  const int fd = connect_to(address_, port_, source);
  if (fd < 0) return reply;
  // A server that answers before the whole body is sent may stop reading: the answer still counts.
  (void)write_all(fd, req);
  std::string raw;
  char buf[64 * 1024];
  ssize_t got;
  // A signal (a child of the in-process daemon ending) must not read as the end of the answer.
  while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) raw.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  // The status code is at offsets 9 to 11, as in "HTTP/1.1 200", so fewer than 12 bytes cannot
  // hold one.
  if (end == std::string::npos || raw.size() < 12 || !raw.starts_with("HTTP/1.")) return reply;
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

// Assigns `csrf` only once the whole answer has proved usable; on false the earlier value stays
// and later POST and DELETE requests still send it.
bool DaemonClient::fetch_csrf() {
  const auto reply = get("/api/csrf");
  if (reply.status != 200) return false;
  auto doc = json::parse(reply.body);
  const auto* object = doc ? doc->as_object() : nullptr;
  if (!object) return false;
  const auto* member = object->find("csrf");
  if (!member || !member->as_string()) return false;
  csrf = *member->as_string();
  return true;
}

}  // namespace quarn::testing
