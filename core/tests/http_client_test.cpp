// The HTTP client's failures before a request reached the server carry ErrorKind::Unreachable;
// a server that was reached and then failed the exchange does not.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/http.hpp"
#include "tests/support/one_shot_server.hpp"
#include "tests/support/ports.hpp"

namespace quarn::http {
namespace {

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

  // Accepts one connection and closes it without a word.
  testing::OneShotServer server([](int c) { ::close(c); });
  auto reached = get("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  ASSERT_FALSE(reached);
  EXPECT_NE(reached.error().kind, ErrorKind::Unreachable) << reached.error().message;
  EXPECT_FALSE(is_connect_failure(reached.error()));
}

}  // namespace
}  // namespace quarn::http
