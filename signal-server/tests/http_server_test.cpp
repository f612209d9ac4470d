// The HTTP server in-process: peer addresses, bodies, keep-alive and taking a connection over.
#include "signal-server/http_server.hpp"

#include <thread>

#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/detail/http.hpp"
#include "signal-server/tests/hub_child.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
namespace asio = boost::asio;

StringResponse text(http::status s, std::string body) {
  StringResponse res{s, 11};
  res.body() = std::move(body);
  return res;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpHandler handler) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    ASSERT_TRUE(l);
    port_ = l->local_addr()->port;
    auto router = std::make_shared<const Router>(Router{std::move(handler)});
    server_ = std::thread([this, l = std::move(*l), router]() mutable {
      result_ = serve_http(rt_, std::move(l), router);
    });
  }
  void TearDown() override {
    rt_.stop();
    if (server_.joinable()) server_.join();
  }
  Runtime rt_{2};
  std::thread server_;
  std::uint16_t port_ = 0;
  Result<void> result_;
};

TEST_F(HttpServerTest, HandlerSeesPeerAndClientAddress) {
  HubConfig config;
  config.trusted_proxies.push_back(ProxyNetwork{*IpAddr::parse("127.0.0.0"), 8});
  start([config](HttpExchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(text(http::status::ok, ex.peer_ip().to_string() + " " + ex.client_ip(config).to_string() +
                                                   " " + std::string(ex.target())));
  });
  const auto answer = testing::http_request(
      port_,
      "GET /geo?x=1 HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 1.2.3.4\r\nx-forwarded-for: 203.0.113.9, "
      "127.0.0.9\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n127.0.0.1 203.0.113.9 /geo?x=1"));
}

TEST_F(HttpServerTest, BodiesAndKeepAlive) {
  start([](HttpExchange& ex) -> asio::awaitable<void> {
    auto body = co_await ex.read_body(16);
    if (!body)
      co_await ex.respond(text(http::status::payload_too_large, body.error().message));
    else
      co_await ex.respond(text(http::status::ok, "got:" + *body));
  });
  // Two requests on one connection: the first keeps it open.
  const auto answer = testing::http_request(port_,
                                            "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                                            "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: "
                                            "close\r\n\r\nabc");
  EXPECT_THAT(answer, HasSubstr("got:hello"));
  EXPECT_THAT(answer, HasSubstr("got:abc"));
  const auto big = testing::http_request(
      port_, "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\nConnection: close\r\n\r\n12345678901234567");
  EXPECT_THAT(big, HasSubstr("413")) << big;
  EXPECT_THAT(big, HasSubstr("request body too large"));
}

TEST_F(HttpServerTest, UnreadBodyClosesTheConnection) {
  start([](HttpExchange& ex) -> asio::awaitable<void> { co_await ex.respond(text(http::status::ok, "ignored")); });
  const auto answer = testing::http_request(
      port_, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_EQ(answer.find("HTTP/1.1", 10), std::string::npos);  // one answer only
}

TEST_F(HttpServerTest, HandlerCanTakeTheConnectionOver) {
  start([](HttpExchange& ex) -> asio::awaitable<void> {
    ex.take_over();
    const std::string raw = "HTTP/1.1 101 Switching Protocols\r\n\r\nraw bytes after the header";
    co_await asio::async_write(ex.stream(), asio::buffer(raw), asio::use_awaitable);
    ex.stream().socket().close();
  });
  const auto answer = testing::http_get(port_, "/ws");
  EXPECT_EQ(answer, "HTTP/1.1 101 Switching Protocols\r\n\r\nraw bytes after the header");
}

TEST_F(HttpServerTest, FailingHandlerGives500AndNoAnswerGives404) {
  start([](HttpExchange& ex) -> asio::awaitable<void> {
    if (ex.target() == "/boom") throw std::runtime_error("boom");
    co_return;
  });
  EXPECT_THAT(testing::http_get(port_, "/boom"), HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(testing::http_get(port_, "/quiet"), HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(testing::http_request(port_, "NOT HTTP\r\n\r\n"), HasSubstr("HTTP/1.1 400"));
}

}  // namespace
}  // namespace quarn::hub
