/*
 * Drives the relay from the client side over one blocking socket for each RelayClient. The
 * constructor connects, relay_header turns a role and a key into the opening bytes, and send and
 * read then carry the handshake and the piped data. A failed connect does not throw: connected()
 * reports it. Each read hands back the bytes together with how the stream stood when reading
 * stopped, which lets a test tell a quiet connection from a finished or reset one.
 */
#pragma once
// Plain blocking TCP clients of the rendezvous relay, from any source address in 127.0.0.0/8 or ::1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::hub::testing {

using RelayKeyBytes = std::array<std::uint8_t, 32>;

// The low 16 bits of n go into the first two bytes, so keys differ for n from 0 to 65535.
// relay_key(1) begins 1, 0, 33, 34.
inline RelayKeyBytes relay_key(unsigned n) {
  RelayKeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + i);
  k[0] = static_cast<std::uint8_t>(n);
  k[1] = static_cast<std::uint8_t>(n >> 8);
  return k;
}

// With the default magic this is 4 + 1 + 1 + 32 = 38 bytes. Version and magic are parameters so
// that a test can spoil one field and keep the rest valid.
inline std::string relay_header(std::uint8_t role, const RelayKeyBytes& key, std::uint8_t version = 1,
                                std::string_view magic = "QRNR") {
  std::string h(magic);
  h.push_back(static_cast<char>(version));
  h.push_back(static_cast<char>(role));
  h.append(reinterpret_cast<const char*>(key.data()), key.size());
  return h;
}

class RelayClient {
 public:
  // Connects from `src` (an IPv4 loopback address, or "::1" for IPv6) to the relay's port.
  RelayClient(std::uint16_t port, const std::string& src = "127.0.0.1") {
    const bool v6 = src.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      // The port in `from` stays 0, so the bind sets the source address and the system picks the
      // source port.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, src.c_str(), &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RelayClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  // The moved-from client gets -1, otherwise both destructors would close the same descriptor.
  RelayClient(RelayClient&& o) noexcept : fd_(o.fd_), ok_(o.ok_) { o.fd_ = -1; }
  RelayClient& operator=(RelayClient&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      ok_ = o.ok_;
      o.fd_ = -1;
    }
    return *this;
  }

  bool connected() const { return ok_; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // One call may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset instead of a normal end of stream.
  void reset() {
    // Linger switched on with a time of zero makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  enum class Ending { Open, Eof, Reset };
  struct Received {
    std::string bytes;
    Ending ending = Ending::Open;
    bool closed() const { return ending != Ending::Open; }
  };

  // Reads until `want` bytes arrived, the connection ended, or `limit` passed.
  Received read(std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Received r;
    // One deadline covers the whole call, so a slow trickle of bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (r.bytes.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Capped at what is still wanted, so later bytes stay in the socket for the next read.
      const std::size_t room = std::min(sizeof buf, want - r.bytes.size());
      const ssize_t n = ::recv(fd_, buf, room, 0);
      if (n > 0) {
        r.bytes.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        r.ending = Ending::Eof;
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        r.ending = Ending::Reset;
        break;
      }
    }
    return r;
  }

  // Everything until the connection ends (or `limit` passes).
  Received read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The largest size_t is out of reach, so the loop stops at an ending or at the limit.
    return read(static_cast<std::size_t>(-1), limit);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace quarn::hub::testing
