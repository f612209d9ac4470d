// The HTTP server in-process: peer addresses, bodies (whole and streamed), keep-alive and taking a
// connection over.
#include "signal-server/http/http_server.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <fmt/core.h>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/http/detail/http.hpp"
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
    co_await ex.respond(text(http::status::ok, peer_ip(ex).to_string() + " " + client_ip(ex, config).to_string() +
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

// A body the handler did not read is dropped after the answer when it is small, and the request
// behind it is answered on the same connection; a larger one closes the connection after the answer.
TEST_F(HttpServerTest, AnUnreadBodyIsDroppedWhenSmallAndClosesTheConnectionWhenNot) {
  start([](HttpExchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(text(http::status::ok, std::string(ex.target())));
  });
  const std::string next = "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const auto small = testing::http_request(port_, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello" + next);
  EXPECT_EQ(small, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/a"
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/b");
  const std::string body(70000, 'x');
  const auto large = testing::http_request(
      port_, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" + body + next);
  EXPECT_THAT(large, HasSubstr("Connection: close"));
  EXPECT_EQ(large.find("HTTP/1.1", 10), std::string::npos);  // one answer only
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

// A raw client: sends `request`, optionally ends its sending side, and reads until the server closes.
std::string send_raw(std::uint16_t port, const std::string& request, bool end_sending) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return {};
  [[maybe_unused]] auto n = write(fd, request.data(), request.size());
  if (end_sending) shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(got));
  close(fd);
  return answer;
}

// Reads from `fd` until the answer so far holds a whole header; empty at end of stream.
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

// Streams the body and answers what it read: "body:<bytes>" or "error:<kind>:<message>".
asio::awaitable<void> echo_streamed(HttpExchange& ex, std::uint64_t limit) {
  auto source = request_body_source(ex, limit);
  std::string body;
  while (true) {
    auto chunk = co_await source();
    if (!chunk) {
      const std::string what = std::to_string(static_cast<int>(chunk.error().kind)) + ":" + chunk.error().message;
      co_await ex.respond(text(http::status::bad_request, "error:" + what));
      co_return;
    }
    if (chunk->empty()) break;
    body += *chunk;
  }
  co_await ex.respond(text(http::status::ok, "body:" + body));
}

TEST_F(HttpServerTest, StreamedBodies) {
  start([](HttpExchange& ex) -> asio::awaitable<void> { co_await echo_streamed(ex, 16); });
  const std::string invalid = "error:" + std::to_string(static_cast<int>(ErrorKind::Invalid)) + ":";
  const std::string io = "error:" + std::to_string(static_cast<int>(ErrorKind::Io)) + ":request body: ";
  struct Case {
    const char* name;
    std::string request;
    bool end_sending;  // the client stops sending after `request`
    std::vector<std::string> answers;
  };
  const std::string post = "POST /u HTTP/1.1\r\nHost: h\r\n";
  const std::vector<Case> cases = {
      {"length", post + "Content-Length: 5\r\nConnection: close\r\n\r\nhello", false, {"\r\n\r\nbody:hello"}},
      {"chunked", post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
       false, {"\r\n\r\nbody:hello world"}},
      {"no body", "GET /u HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, {"\r\n\r\nbody:"}},
      {"exactly the limit", post + "Content-Length: 16\r\nConnection: close\r\n\r\n0123456789abcdef", false,
       {"body:0123456789abcdef"}},
      // A body read to its end leaves the connection for the next request.
      {"kept alive", post + "Content-Length: 3\r\n\r\nabc" + post + "Content-Length: 2\r\nConnection: close\r\n\r\nde",
       false, {"body:abc", "body:de"}},
      {"declared over the limit", post + "Content-Length: 17\r\n\r\n12345678901234567", false,
       {invalid + "request body too large"}},
      {"chunked over the limit", post + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n",
       false, {invalid + "request body too large"}},
      {"cut", post + "Content-Length: 10\r\n\r\nabcd", true, {io}},
      {"cut chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true, {io}},
      {"malformed chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false, {io + "bad chunk"}},
      {"chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", false,
       {io + "bad chunk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = send_raw(port_, c.request, c.end_sending);
    std::size_t at = 0;
    for (const auto& expected : c.answers) {
      at = answer.find(expected, at);
      EXPECT_NE(at, std::string::npos) << answer;
    }
    // Every answer but the last keeps the connection; a failed body never does.
    std::size_t replies = 0;
    for (auto p = answer.find("HTTP/1.1 "); p != std::string::npos; p = answer.find("HTTP/1.1 ", p + 1)) ++replies;
    EXPECT_EQ(replies, c.answers.size()) << answer;
  }
}

TEST_F(HttpServerTest, StreamedChunksArriveBeforeTheBodyEnds) {
  std::promise<std::string> first;
  auto first_seen = first.get_future();
  start([&first](HttpExchange& ex) -> asio::awaitable<void> {
    auto source = request_body_source(ex, 1024);
    auto chunk = co_await source();
    first.set_value(chunk ? *chunk : std::string("error"));
    std::string rest;
    while (true) {
      auto next = co_await source();
      if (!next || next->empty()) break;
      rest += *next;
    }
    co_await ex.respond(text(http::status::ok, "rest:" + rest));
  });
  const int fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string part = "4\r\nfirs\r\n";
  [[maybe_unused]] auto n = write(fd, (head + part).data(), head.size() + part.size());
  // The handler has the first piece while the client still holds the rest back.
  EXPECT_EQ(first_seen.get(), "firs");
  const std::string rest = "7\r\nt, then\r\n0\r\n\r\n";
  n = write(fd, rest.data(), rest.size());
  std::string answer;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(got));
  close(fd);
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nrest:t, then"));
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  start([](HttpExchange& ex) -> asio::awaitable<void> {
    if (ex.target() == "/refuse") {
      co_await ex.respond(text(http::status::forbidden, "refused"));
      co_return;
    }
    co_await echo_streamed(ex, 16);
  });
  // Read: the client waits for "100 Continue" before it sends the body.
  {
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    const std::string head =
        "PUT /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto n = write(fd, head.data(), head.size());
    EXPECT_EQ(read_head(fd), "HTTP/1.1 100 Continue\r\n\r\n");
    n = write(fd, "hello", 5);
    std::string answer;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(got));
    close(fd);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nbody:hello"));
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("100 Continue")));
  }
  // Refused before reading, by the handler or by the declared length: the answer comes at once, no
  // "100 Continue", and the connection closes without the body ever sent.
  struct Case {
    const char* name;
    std::string target;
    std::uint64_t length;
    const char* status;
  };
  const std::vector<Case> refused = {{"handler", "/refuse", 5, "HTTP/1.1 403"},
                                     {"declared length", "/read", 17, "HTTP/1.1 400"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = send_raw(port_,
                                 "PUT " + c.target + " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
                                     std::to_string(c.length) + "\r\n\r\n",
                                 false);
    EXPECT_THAT(answer, ::testing::StartsWith(c.status));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("100 Continue")));
  }
}

TEST_F(HttpServerTest, ReplyBeforeTheStreamedBodyEndsClosesTheConnection) {
  start([](HttpExchange& ex) -> asio::awaitable<void> {
    auto source = request_body_source(ex, 1 << 20);
    auto chunk = co_await source();
    // The first read may hold more than the first chunk; the test needs only its start.
    const std::string seen = chunk ? chunk->substr(0, 3) : std::string("error");
    co_await ex.respond(text(http::status::ok, "first:" + seen));
  });
  // The rest of the body holds what would parse as a request: it must never be answered.
  const std::string smuggled = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  // Each framing leaves the body open when the handler answers: a chunk and a length declared
  // longer than what is sent.
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" +
                              fmt::format("{:x}\r\n", 2 * smuggled.size() + 100) + smuggled;
  const std::string declared = fmt::format("Content-Length: {}\r\n\r\nabc", 3 + 2 * smuggled.size() + 100) + smuggled;
  for (const auto& framing : {chunked, declared}) {
    SCOPED_TRACE(framing.substr(0, 20));
    const auto answer = send_raw(port_, "POST /a HTTP/1.1\r\nHost: h\r\n" + framing + smuggled, false);
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, HasSubstr("first:abc"));
    EXPECT_EQ(answer.find("HTTP/1.1", 10), std::string::npos) << answer;
  }
}

// A body larger than one read comes through whole and in order, declared or chunked in large and
// small chunks, and the request after it on the same connection is answered too.
TEST_F(HttpServerTest, ALargeBodyArrivesWholeAndKeepsTheConnection) {
  start([](HttpExchange& ex) -> asio::awaitable<void> {
    auto source = request_body_source(ex, 4 << 20);
    std::uint64_t sum = 0, size = 0;
    while (true) {
      auto chunk = co_await source();
      if (!chunk) {
        co_await ex.respond(text(http::status::bad_request, "error:" + chunk.error().message));
        co_return;
      }
      if (chunk->empty()) break;
      for (unsigned char c : *chunk) sum = sum * 31 + c;
      size += chunk->size();
    }
    co_await ex.respond(text(http::status::ok, fmt::format("size:{} sum:{}", size, sum)));
  });
  std::string body(3 * 1024 * 1024 + 17, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7919) >> 3);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  // The body cut into chunks of the given sizes in turn, the last chunk and a trailer after them.
  auto chunked = [&body](std::vector<std::size_t> sizes) {
    std::string wire = "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
      const auto n = std::min(sizes[i % sizes.size()], body.size() - at);
      wire += fmt::format("{:X}\r\n", n) + body.substr(at, n) + "\r\n";
      at += n;
    }
    return wire + "0\r\nx-done: yes\r\n\r\n";
  };
  const std::string post = "POST /u HTTP/1.1\r\nHost: h\r\n";
  const std::vector<std::pair<const char*, std::string>> framings = {
      {"declared", fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body},
      {"chunks of 256 KiB", chunked({256 * 1024})},
      {"small and uneven chunks", chunked({1, 100, 65536 + 3, 4095, 300000})},
  };
  for (const auto& [name, framing] : framings) {
    SCOPED_TRACE(name);
    const auto answer = send_raw(port_, post + framing + post + "Content-Length: 2\r\nConnection: close\r\n\r\nde", false);
    EXPECT_THAT(answer, HasSubstr(fmt::format("size:{} sum:{}", body.size(), sum)));
    EXPECT_THAT(answer, HasSubstr("size:2 sum:"));
  }
}

}  // namespace
}  // namespace quarn::hub
