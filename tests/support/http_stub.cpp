/*
 * Answers HTTP/1.1 requests on loopback with what a test's handler returns, one connection at a
 * time on a background thread. serve() accepts and handle() does the rest: it reads the head and
 * the announced body, records the request, calls the handler and writes the answer. Each answer
 * closes its connection, so a client connects anew for its next request. The record is shared with
 * the test's thread under mutex_. The socket, head and form helpers stand alone and can be used
 * without the stub.
 */
#include "tests/support/http_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

namespace quarn::testing {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

std::string percent_decode(std::string_view s) {
  // Decodes by form rules: "a%20b+c" becomes "a b c". A '%' with fewer than two characters after
  // it is kept as it is.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string form_value(std::string_view form, std::string_view name) {
  // Splits at '&' and '=' before decoding, so an escaped "%26" stays inside its value. The first
  // match wins, and a missing name gives "" just as an empty value does.
  while (!form.empty()) {
    const auto amp = form.find('&');
    const auto piece = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && percent_decode(piece.substr(0, eq)) == name)
      return percent_decode(piece.substr(eq + 1));
  }
  return {};
}

int listen_on_loopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back. The
  // caller's port is written only on success.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

RequestHead parse_request_head(const std::string& head) {
  RequestHead out;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // line_end is the CRLF before the header being read, so each line starts two characters later.
  // The last header has no CRLF after it and runs to the end of head.
  while (line_end != std::string::npos && line_end < head.size()) {
    const auto next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are stored in lower case, so look them up that way; a repeated header keeps its last
      // value.
      out.headers[lower(line.substr(0, colon))] = value;
    }
    line_end = next;
  }
  return out;
}

HttpStub::HttpStub(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_on_loopback(port_);
  if (listen_fd_ < 0) return;
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  // The thread must have ended before its listening socket is closed, and it sees stop_ within one
  // short poll or sleep unless the handler is busy.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HttpStub::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpStub::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Compares the path without its query, so "/a?x=1" counts for "/a".
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void HttpStub::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpStub::handle(int fd) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t need = 0;
  // There is one thread for all clients, so a silent one may hold it for ten seconds at most.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop_ && std::chrono::steady_clock::now() < give_up) {
    if (header_end != std::string::npos && data.size() >= need) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A client that closes before its request is complete gets no answer and is not recorded.
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      // need is the size of the whole request: a head ending at 100 with a content length of 20
      // gives 124.
      need = header_end + 4;
      const auto head = lower(data.substr(0, header_end));
      // The leading CRLF makes the match start at a header's name, and 17 is the length of the
      // text searched for. The head was put in lower case first, as header names may come in any
      // case.
      if (const auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
        need += std::stoul(head.substr(cl + 17));
    }
  }
  if (header_end == std::string::npos) return;

  StubRequest req;
  RequestHead parsed = parse_request_head(data.substr(0, header_end));
  req.method = std::move(parsed.method);
  req.target = std::move(parsed.target);
  req.headers = std::move(parsed.headers);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.body = data.substr(header_end + 4);
  {
    // Recorded before the handler runs, so a test can see the request while its answer is still
    // delayed. The lock ends with this block, so the handler may call requests() or count()
    // itself.
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }

  const StubResponse res = handler_(req);
  // The delay is slept in 10 ms steps so that the destructor does not have to wait it out.
  const auto until = std::chrono::steady_clock::now() + res.delay;
  while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                      res.status, reason(res.status), res.content_type, res.body.size(), res.body);
  std::size_t sent = 0;
  // send may take only part of the answer, so it repeats from where it stopped. MSG_NOSIGNAL turns
  // a client that has gone into an error instead of a SIGPIPE.
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace quarn::testing
