/*
 * Serves one in-memory content over HTTP from a single background thread. The constructor prepares
 * TLS if asked, opens the listener and only then starts serve(), which passes one connection at a
 * time to handle(). There the request is recorded, the script is asked for a reply and
 * normal_reply() fills in when it gives none. The script therefore runs on the server's thread,
 * and requests_ is shared with the test's threads under mutex_.
 */
#include "tests/support/range_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>

#include <fmt/format.h>

#include "tests/support/http_stub.hpp"
#include "tests/support/test_ca.hpp"

namespace quarn::testing {
namespace {

std::string_view reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

SSL_CTX* make_tls_context(const TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  BIO* cert_bio = BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and key, so both are freed below
  // whether or not this worked.
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// One accepted connection, plain or TLS.
struct Conn {
  // Not owned here: serve() closes the descriptor and handle() frees the TLS session.
  int fd;
  SSL* ssl = nullptr;

  long read(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // One call may send only part of the text, hence the loop. MSG_NOSIGNAL turns a plain connection
  // closed by the client into an error; SIGPIPE would end the whole test process.
  bool write_all(std::string_view out) {
    std::size_t sent = 0;
    while (sent < out.size()) {
      const long n = ssl ? SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent))
                         : ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// "bytes=a-b" with a <= b; anything else gives nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value) {
  unsigned long long a = 0, b = 0;
  char tail = 0;
  // The final %c catches trailing text: "bytes=0-99" converts two values and passes,
  // "bytes=0-99,200-299" converts three and "bytes=5-" only one, so both are refused.
  if (std::sscanf(value.c_str(), "bytes=%llu-%llu%c", &a, &b, &tail) != 2 || a > b) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{a, b};
}

}  // namespace

RangeServer::RangeServer(std::string content, Script script, std::vector<std::string> tls_names)
    : content_(std::move(content)), script_(std::move(script)) {
  if (!tls_names.empty()) {
    const TestCertificates certs = make_test_certificates(tls_names);
    ca_pem_ = certs.ca_pem;
    tls_ = make_tls_context(certs);
    // listen_fd_ is still -1 here, which makes ok() false.
    if (!tls_) return;
  }
  listen_fd_ = listen_on_loopback(port_, 64);
  if (listen_fd_ < 0) return;
  thread_ = std::thread([this] { serve(); });
}

RangeServer::~RangeServer() {
  // The thread uses the listener and the TLS context, so it must have ended before either is
  // released. An idle serve() notices stop_ within about 50 ms.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::vector<RangeRequest> RangeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RangeReply RangeServer::normal_reply(const RangeRequest& request) const {
  RangeReply reply;
  if (request.range.empty()) {
    reply.status = 200;
    reply.body = content_;
    return reply;
  }
  const auto range = parse_range(request.range);
  // A range that cannot be parsed gets 416 too, and with empty content every range does.
  if (!range || range->first >= content_.size()) {
    reply.status = 416;
    return reply;
  }
  // The end is cut to the content: for 1000 bytes, "bytes=990-2000" gives last = 999, a body of 10
  // bytes and "bytes 990-999/1000". The status stays at RangeReply's default of 206.
  const std::uint64_t last = std::min<std::uint64_t>(range->second, content_.size() - 1);
  reply.body = content_.substr(range->first, last - range->first + 1);
  reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, content_.size()));
  return reply;
}

void RangeServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops talking cannot hold the server: reads and writes give up after a while.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void RangeServer::handle(int fd) {
  Conn conn{fd};
  if (tls_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(conn.ssl, fd);
    // A client that fails the handshake, for instance by rejecting the certificate, is dropped
    // without appearing in requests().
    if (SSL_accept(conn.ssl) != 1) {
      SSL_free(conn.ssl);
      return;
    }
  }
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  // Reads up to the blank line that ends the head; a client that sends 64 KiB without one, or
  // stops early, is closed without an answer or a record.
  while (header_end == std::string::npos && data.size() < 65536) {
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    header_end = data.find("\r\n\r\n");
  }
  if (header_end != std::string::npos) {
    RangeRequest req;
    RequestHead head = parse_request_head(data.substr(0, header_end));
    req.target = std::move(head.target);
    req.range = head.headers["range"];
    req.host = head.headers["host"];
    {
      // Number and entry are made under one lock, so a request's number is its index in
      // requests(). The lock is released before the script runs, so the script may call requests()
      // and finds its own request there.
      std::lock_guard lock(mutex_);
      req.number = requests_.size();
      requests_.push_back(req);
    }
    std::optional<RangeReply> scripted;
    if (script_) scripted = script_(req);
    const RangeReply reply = scripted ? std::move(*scripted) : normal_reply(req);
    if (!reply.drop) {
      // A set content_length goes out even if the body differs: 11 with a 10-byte body promises
      // one byte that never comes.
      std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                                    reason(reply.status), reply.content_length.value_or(reply.body.size()));
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      out += "\r\n" + reply.body;
      conn.write_all(out);
    }
  }
  // The closing TLS message needs the descriptor, which serve() closes after this returns.
  if (conn.ssl) {
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
}

}  // namespace quarn::testing
