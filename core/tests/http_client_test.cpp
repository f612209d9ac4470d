// The HTTP client's failures before a request reached the server carry ErrorKind::Unreachable;
// a server that was reached and then failed the exchange does not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/http.hpp"
#include "tests/support/ports.hpp"

namespace quarn::http {
namespace {

// Accepts one connection on loopback and closes it without a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([fd = fd_] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    });
  }
  ~SilentServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Result<Response> get(const std::string& url, ClientOptions options = {}) {
  options.timeout = std::chrono::seconds(20);
  auto client = Client::create(std::move(options));
  if (!client) return std::unexpected(client.error());
  return client->send(Request{.url = url});
}

TEST(HttpClientFailures, BeforeTheRequestIsSentTheServerIsUnreachable) {
  const std::uint16_t closed = testing::free_tcp_port();
  auto refused = get("http://127.0.0.1:" + std::to_string(closed) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unreachable);
  EXPECT_TRUE(refused.error().message.starts_with("connect 127.0.0.1:")) << refused.error().message;
  EXPECT_TRUE(is_connect_failure(refused.error()));

  ClientOptions pinned;
  pinned.pin = PinnedHost{"seed.example", {{"not-an-address", 80}}};
  auto bad_pin = get("http://seed.example/x", pinned);
  ASSERT_FALSE(bad_pin);
  EXPECT_EQ(bad_pin.error().kind, ErrorKind::Unreachable);
  EXPECT_EQ(bad_pin.error().message, "resolve seed.example: bad pinned address not-an-address");

  SilentServer server;
  auto reached = get("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  ASSERT_FALSE(reached);
  EXPECT_NE(reached.error().kind, ErrorKind::Unreachable) << reached.error().message;
  EXPECT_FALSE(is_connect_failure(reached.error()));
}

}  // namespace
}  // namespace quarn::http
