// The forwarder the kill tests put before the hub, where a hub refuses a body before reading it and
// closes: the client still sending is not left blocked but gets the hub's answer, as it would
// straight from the hub.

#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the peer's window
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cloud/tests/request_tap.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/ports.hpp"

namespace quarn::cli::testing {
namespace {

using std::chrono::steady_clock;

constexpr std::uint64_t BODY = 256ull << 20;  // more than every buffer on the way holds
constexpr auto BOUND = std::chrono::seconds(60);

// Waits for `events` on `fd`; false when none came within the bound.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(BOUND).count())) > 0;
}

// The peer's advertised window as the client's socket last saw it.
std::uint32_t peer_window(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return UINT32_MAX;
  return info.tcpi_snd_wnd;
}

TEST(RequestTap, AClientSendingABodyTheHubRefusedAndClosedOnReadsTheAnswer) {
  auto [listening, backend_port] = quarn::testing::listen_on_loopback();
  ASSERT_GE(listening, 0);
  const UniqueFd listener(listening);
  RequestTap tap(backend_port);
  ASSERT_TRUE(tap.ok());

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(tap.port());
  ASSERT_TRUE(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
  UniqueFd hub(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(wait_for(client.get(), POLLOUT));

  const std::string head = "PUT /storage/upload/part?id=u&n=3 HTTP/1.1\r\nHost: hub\r\nContent-Length: " +
                           std::to_string(BODY) + "\r\n\r\n";
  ASSERT_EQ(::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string got;
  std::vector<char> buf(4096);
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(hub.get(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    got.append(buf.data(), static_cast<std::size_t>(n));
  }

  // The hub reads no more: the client writes until every buffer on the way is full and the tap
  // offers it no window.
  const std::vector<char> zeros(1 << 16);
  std::uint64_t sent = 0;
  const auto filled_by = steady_clock::now() + BOUND;
  for (;;) {
    const ssize_t n = ::send(client.get(), zeros.data(), zeros.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    if (peer_window(client.get()) == 0) break;
    ASSERT_LT(steady_clock::now(), filled_by) << "the tap kept taking the body (window " << peer_window(client.get()) << ")";
    // A window smaller than a segment is filled by the kernel's probes, without the socket
    // becoming writable: looked at again shortly.
    pollfd p{client.get(), POLLOUT, 0};
    (void)::poll(&p, 1, 100);
  }
  ASSERT_LT(sent, BODY);

  // The refusal; once it reached the client, the close with the body unread, which resets the
  // tap's side of the hub's connection.
  const std::string answer = "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  ASSERT_EQ(::send(hub.get(), answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
  ASSERT_TRUE(wait_for(client.get(), POLLIN));
  hub.reset();

  // The rest of the body goes (or the client is reset, as the hub's own close would do), then the
  // answer is there to read.
  bool reset_seen = false;
  while (sent < BODY && !reset_seen) {
    ASSERT_TRUE(wait_for(client.get(), POLLOUT)) << "the client is stuck with " << BODY - sent << " bytes unsent";
    const ssize_t n = ::send(client.get(), zeros.data(), std::min<std::uint64_t>(zeros.size(), BODY - sent), MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
    else if (errno == ECONNRESET || errno == EPIPE) reset_seen = true;
    else ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  }
  std::string reply;
  for (;;) {
    ASSERT_TRUE(wait_for(client.get(), POLLIN));
    const ssize_t n = ::recv(client.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    reply.append(buf.data(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(reply, answer);
  client.reset();
  EXPECT_TRUE(tap.wait_closed(BOUND));
}

}  // namespace
}  // namespace quarn::cli::testing
