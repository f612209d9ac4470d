// The server core over loopback: a route table served with serve_http (404, 405 and `allow`,
// literal before parameter, decoded parameters, the body rules), a failing handler, the caps on
// connections per address, a body left unread by an early answer, shedding under overload, and the
// WebSocket take-over with bytes sent behind the upgrade.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/httpd/query.hpp"
#include "core/httpd/reply.hpp"
#include "core/httpd/routes.hpp"
#include "core/httpd/server.hpp"
#include "core/httpd/websocket.hpp"
#include "core/runtime.hpp"
#include "tests/support/ports.hpp"

namespace quarn::httpd {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  return out;
}

Answer parse(const std::string& raw) {
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
  return a;
}

// A served table whose handlers echo the registration, the parameters and the body read.
class ServedTable : public ::testing::Test {
 protected:
  struct Row {
    Method method;
    std::string_view pattern;
    BodyRule body;
  };
  static constexpr Row ROWS[] = {
      {Method::Get, "/a", BodyRule::None},
      {Method::Post, "/a", BodyRule::Json},
      {Method::Get, "/a/{id}", BodyRule::None},
      {Method::Delete, "/a/{id}", BodyRule::None},
      {Method::Get, "/a/b", BodyRule::None},
      {Method::Put, "/text", BodyRule::Text},
      {Method::Post, "/maybe", BodyRule::JsonIfDeclared},
      {Method::Get, "/throw", BodyRule::None},
      {Method::Post, "/bytes", BodyRule::Bytes},
      {Method::Post, "/stream", BodyRule::Stream},
      {Method::Get, "/", BodyRule::None},
      {Method::Post, "/early", BodyRule::None},
      {Method::Post, "/raw", BodyRule::None},
  };

  void SetUp() override {
    for (const auto& r : ROWS) table_.add(r.pattern, r.method);
    auto [fd, port] = testing::listen_on_loopback();
    ASSERT_GE(fd, 0);
    port_ = port;
    auto router = std::make_shared<const Router>(Router{[this](HttpExchange& ex) { return dispatch(ex); }, caps_});
    ServeOptions options;
    options.report = [this](std::string_view event, std::string_view error) {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(std::string(event) + ": " + std::string(error));
    };
    server_ = std::thread([this, fd = fd, router, options] { (void)serve_http(rt_, UniqueFd(fd), router, options); });
  }
  void TearDown() override {
    rt_.stop();
    if (server_.joinable()) server_.join();
  }

  asio::awaitable<void> dispatch(HttpExchange& ex) {
    auto reached = reach(table_, ex);
    if (auto* refusal = std::get_if<StringResponse>(&reached)) {
      co_await ex.respond(std::move(*refusal));
      co_return;
    }
    const auto& at = std::get<Reached>(reached);
    const Row& row = ROWS[at.registration];
    if (row.pattern == "/throw") throw std::runtime_error("boom");
    // /early refuses on the header alone, as a guard refuses a wrong token, the body left unread;
    // /raw refuses once it has read the body through the raw parts, as a streaming handler would.
    if (row.pattern == "/early" || row.pattern == "/raw") {
      if (row.pattern == "/raw") {
        http::request_parser<http::string_body> body(std::move(ex.parser()));
        co_await http::async_read(ex.stream(), ex.buffer(), body, asio::as_tuple(asio::use_awaitable));
      }
      co_await ex.respond(plain_text_reply(401, "unauthorized"));
      co_return;
    }
    auto read = co_await read_whole_body(ex, row.body);
    if (auto* refusal = std::get_if<StringResponse>(&read)) {
      co_await ex.respond(std::move(*refusal));
      co_return;
    }
    const auto& body = std::get<WholeBody>(read);
    std::string out = std::to_string(at.registration) + "|";
    if (row.body == BodyRule::Stream) {
      // The table left the body alone: the handler reads it, here without a cap.
      auto next = request_body_source(ex, NO_BODY_LIMIT);
      std::uint64_t total = 0;
      while (true) {
        auto chunk = co_await next();
        if (!chunk || chunk->empty()) break;
        total += chunk->size();
      }
      out += "|stream:" + std::to_string(total);
    }
    for (const auto& p : at.params) out += p.name + "=" + p.value + ";";
    out += "|";
    if (body.json) out += "json:" + json::to_string(*body.json);
    if (body.text) out += "text:" + *body.text;
    if (body.bytes) out += "bytes:" + std::to_string(body.bytes->size());
    co_await ex.respond(plain_text_reply(200, out));
  }

  Answer send(const std::string& method, const std::string& target, const std::string& body = {},
              const std::string& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    const int fd = connect_to(port_);
    if (fd < 0) return {};
    [[maybe_unused]] auto n = ::write(fd, req.data(), req.size());
    auto raw = read_all(fd);
    ::close(fd);
    return parse(raw);
  }

  Runtime rt_{2};
  PathTable table_;
  ConnectionCaps caps_;
  std::thread server_;
  std::uint16_t port_ = 0;
  std::mutex reports_mutex_;
  std::vector<std::string> reports_;
};

TEST_F(ServedTable, PathsMethodsAndParameters) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // the start of it
  };
  for (const auto& c : std::initializer_list<Case>{
           {"GET", "/a", 200, "0||"},
           {"HEAD", "/a", 200, ""},
           {"GET", "/a?x=1", 200, "0||"},
           {"GET", "/a/b", 200, "4||"},  // the literal before the parameter
           {"GET", "/a/x%2Fy", 200, "2|id=x/y;|"},
           {"DELETE", "/a/%C3%A9", 200, "3|id=\xC3\xA9;|"},
           {"GET", "/a/%FF", 400, "Invalid URL: path parameter `id` is not valid UTF-8 once percent-decoded"},
           {"GET", "/a/", 404, ""},
           {"GET", "/", 200, "10||"},
           {"GET", "/?x", 200, "10||"},
           {"GET", "//", 404, ""},
           {"GET", "/b", 404, ""},
           {"GET", "*", 404, ""},
       }) {
    const auto a = send(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(a.body.starts_with(c.body)) << c.target << ": " << a.body;
  }
  for (const auto& [target, allow] : {std::pair{"/a", "GET,HEAD,POST"}, {"/a/x", "GET,HEAD,DELETE"}}) {
    const auto a = send("PATCH", target);
    EXPECT_EQ(a.status, 405);
    EXPECT_THAT(a.head, HasSubstr(std::string("\r\nAllow: ") + allow));
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(ServedTable, BodyRules) {
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string method, target, body, headers;
    int status;
    std::string text;  // the start of the answer's body
  };
  for (const auto& c : std::initializer_list<Case>{
           {"POST", "/a", R"({"k":1})", json, 200, R"(1||json:{"k":1})"},
           {"POST", "/a", "{}", "", 415, "Expected request with `Content-Type: application/json`"},
           {"POST", "/a", "{", json, 400, "Failed to parse the request body as JSON: "},
           {"POST", "/a", R"({"k":1,"k":2})", json, 422, "Failed to deserialize the JSON body into the target type: "},
           {"POST", "/a", std::string(WHOLE_BODY_LIMIT + 1, ' '), json, 413,
            "Failed to buffer the request body: length limit exceeded"},
           {"PUT", "/text", "hi", "", 200, "5||text:hi"},
           {"PUT", "/text", "\xff", "", 400, "Request body didn't contain valid UTF-8"},
           {"POST", "/maybe", "not json", "", 200, "6||"},
           {"POST", "/maybe", "not json", json, 400, "Failed to parse the request body as JSON: "},
           {"POST", "/bytes", "\xff{", "", 200, "8||bytes:2"},
           {"POST", "/bytes", std::string(WHOLE_BODY_LIMIT, 'b'), json, 200, "8||bytes:2097152"},
           {"POST", "/bytes", std::string(WHOLE_BODY_LIMIT + 1, 'b'), "", 413,
            "Failed to buffer the request body: length limit exceeded"},
           {"POST", "/stream", std::string(3 * 1024 * 1024, 's'), "", 200, "9||stream:3145728"},
       }) {
    const auto a = send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body.substr(0, 20);
    EXPECT_TRUE(a.body.starts_with(c.text)) << a.body;
  }
}

TEST_F(ServedTable, AFailingHandlerGives500AndIsReported) {
  EXPECT_EQ(send("GET", "/throw").status, 500);
  std::lock_guard lock(reports_mutex_);
  EXPECT_THAT(reports_, ::testing::ElementsAre("http handler failed: boom"));
}

class CappedTable : public ServedTable {
 protected:
  void SetUp() override {
    caps_.max_per_addr = 1;
    caps_.over_capacity = [](HttpExchange& ex) -> asio::awaitable<void> {
      co_await ex.respond(plain_text_reply(503, "busy"));
    };
    ServedTable::SetUp();
  }
};

TEST_F(CappedTable, AConnectionOverTheCapGetsTheRefusal) {
  // The first connection holds the address's one place from its accept on, before any request;
  // the kernel hands connections to the accept loop in the order they came.
  const int held = connect_to(port_);
  ASSERT_GE(held, 0);
  const auto second = send("GET", "/a");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "busy");
  const std::string ask = "GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] auto n = ::write(held, ask.data(), ask.size());
  EXPECT_EQ(parse(read_all(held)).status, 200);
  ::close(held);
}

// Reads one answer with a Content-Length body from a kept-alive connection.
Answer read_one(int fd) {
  std::string raw;
  char c;
  while (raw.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) raw += c;
  Answer a = parse(raw);
  const auto at = a.head.find("Content-Length: ");
  std::size_t want = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 16));
  while (a.body.size() < want && ::read(fd, &c, 1) == 1) a.body += c;
  return a;
}

// A handler may answer on the header alone (a guard refusing a wrong token) while the client, or a
// front forwarding for it, is still sending the body. A small declared body is then read and
// dropped before the answer, however many writes bring it: the answer follows the whole request,
// the client's bytes meet no reset, and the connection serves the next request. A larger body, a
// chunked one, one held back for "100 Continue" and one the handler read itself through the raw
// parts end the connection after the answer, as before.
TEST_F(ServedTable, ABodyLeftUnreadByAnEarlyAnswerIsDroppedWhenSmall) {
  constexpr std::size_t SMALL = 64 * 1024;
  struct Case {
    std::string what, target, headers, body;
    std::size_t first;  // bytes of the body in the first write; a kept connection gets the rest after
    bool kept;
  };
  const std::string json(40, ' ');
  const std::string chunked = "28\r\n" + json + "\r\n0\r\n\r\n";
  for (const auto& c : std::initializer_list<Case>{
           {"a small body", "/early", "Content-Type: application/json\r\nContent-Length: 40\r\n", json, 20, true},
           {"a body at the bound", "/early", "Content-Length: 65536\r\n", std::string(SMALL, 'b'), 30000, true},
           {"a body over the bound", "/early", "Content-Length: 65537\r\n", std::string(SMALL + 1, 'b'), 30000,
            false},
           {"a chunked body", "/early", "Transfer-Encoding: chunked\r\n", chunked, 10, false},
           {"a body held back for 100 Continue", "/early", "Expect: 100-continue\r\nContent-Length: 40\r\n", json, 0,
            false},
           {"a body the handler read", "/raw", "Content-Length: 40\r\n", json, 40, false},
       }) {
    SCOPED_TRACE(c.what);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const timeval patience{60, 0};  // a server that never answers fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n";
    const std::string first = head + c.body.substr(0, c.first);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    if (c.kept) {
      const std::string rest = c.body.substr(c.first);
      ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    }
    const Answer early = read_one(fd);
    EXPECT_EQ(early.status, 401);
    EXPECT_EQ(early.body, "unauthorized");
    EXPECT_EQ(early.head.find("Connection: close") == std::string::npos, c.kept) << early.head;
    if (!c.kept) {
      ::close(fd);
      continue;
    }
    const std::string next = "GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
    errno = 0;
    const Answer second = parse(read_all(fd));
    EXPECT_EQ(errno, 0) << std::strerror(errno);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "0||");
    ::close(fd);
  }
}

// Overload: while the runtime's task threads have as many new connections waiting to start as
// they may, the next ones are shed by the accepting thread with a 503 and Retry-After, before any
// request of theirs is read; what was admitted is served once the threads get to it.
class ShedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [fd, port] = testing::listen_on_loopback();
    ASSERT_GE(fd, 0);
    port_ = port;
    ConnectionCaps caps;
    caps.waiting_per_thread = 3;  // one task thread: three may wait
    auto router = std::make_shared<const Router>(Router{[](HttpExchange& ex) -> asio::awaitable<void> {
      co_await ex.respond(plain_text_reply(200, std::string(ex.target())));
    }, caps});
    server_ = std::thread([this, fd = fd, router] { (void)serve_http(rt_, UniqueFd(fd), router); });
  }
  void TearDown() override {
    unblock();
    rt_.stop();
    if (server_.joinable()) server_.join();
  }
  // Holds the one task thread until unblock(): nothing admitted can start meanwhile.
  void block() {
    auto holding = std::make_shared<std::promise<void>>();
    auto held = holding->get_future();
    asio::post(rt_.context(), [holding, release = release_.get_future().share()] {
      holding->set_value();
      release.wait();
    });
    held.wait();
  }
  void unblock() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  Runtime rt_{1};
  std::thread server_;
  std::uint16_t port_ = 0;
  std::promise<void> release_;
  bool released_ = false;
};

TEST_F(ShedTable, PastTheWaitingBoundNewConnectionsAreShedAndTheAdmittedAreServed) {
  const int kept = connect_to(port_);
  ASSERT_GE(kept, 0);
  const std::string first = "GET /kept HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::write(kept, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_EQ(read_one(kept).body, "/kept");

  block();
  // The kept-alive connection's next request waits for the thread; it is never shed.
  const std::string again = "GET /kept-again HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::write(kept, again.data(), again.size()), static_cast<ssize_t>(again.size()));
  // The listen queue hands connections over in the order they came: three are admitted and wait.
  std::vector<int> admitted;
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(connect_to(port_));
    ASSERT_GE(admitted.back(), 0);
    const std::string ask = "GET /admitted" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(admitted.back(), ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  }
  // The next ones are answered while the thread is still held: a request, an upgrade, and a body
  // the client is still sending (read and dropped, so the answer is not reset away).
  const std::string shed_asks[] = {
      "GET /shed HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "POST /shed HTTP/1.1\r\nHost: t\r\nContent-Length: 48000\r\n\r\n" + std::string(48000, 'x'),
  };
  for (const auto& ask : shed_asks) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    std::thread writer([fd, &ask] {
      std::size_t at = 0;
      while (at < ask.size()) {
        const auto n = ::send(fd, ask.data() + at, ask.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
    const auto shed = parse(read_all(fd));
    writer.join();
    ::close(fd);
    EXPECT_EQ(shed.status, 503) << ask.substr(0, 20);
    EXPECT_THAT(shed.head, HasSubstr("\r\nRetry-After: 1\r\n"));
    EXPECT_THAT(shed.head, HasSubstr("\r\nConnection: close"));
    EXPECT_EQ(shed.body, "server busy, try again");
  }

  unblock();
  for (int i = 0; i < 3; ++i) {
    const auto answer = parse(read_all(admitted[i]));
    ::close(admitted[i]);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "/admitted" + std::to_string(i));
  }
  EXPECT_EQ(read_one(kept).body, "/kept-again");
  ::close(kept);
  // Their tasks have started: a new connection is admitted again.
  const int after = connect_to(port_);
  ASSERT_GE(after, 0);
  const std::string ask = "GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(after, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  const auto answer = parse(read_all(after));
  ::close(after);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/after");
}

TEST(PathTableBuild, ProgrammingErrorsThrow) {
  struct Reg {
    std::string_view pattern;
    Method method;
  };
  auto build = [](std::vector<Reg> regs) {
    PathTable t;
    for (const auto& r : regs) t.add(r.pattern, r.method);
  };
  EXPECT_THROW(build({{"/a", Method::Get}, {"/a", Method::Get}}), std::logic_error);
  EXPECT_THROW(build({{"/a/{x}", Method::Get}, {"/a/{y}/b", Method::Get}}), std::logic_error);
  EXPECT_THROW(build({{"a", Method::Get}}), std::logic_error);
  EXPECT_THROW(build({{"/a//b", Method::Get}}), std::logic_error);
  EXPECT_THROW(build({{"/a/{}", Method::Get}}), std::logic_error);
  EXPECT_NO_THROW(build({{"/a/{x}", Method::Get}, {"/a/{x}", Method::Post}, {"/a/{x}/b", Method::Get}, {"/a/b", Method::Get}}));
}

TEST(Percent, Decoding) {
  EXPECT_EQ(percent_decode("a%20b+c%2", true), "a b c%2");
  EXPECT_EQ(percent_decode("a+b%zz", false), "a+b%zz");
  EXPECT_EQ(percent_decode_segment("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode_segment("%ED%A0%80"), std::nullopt);
}

// The upgrade's checks in their order, and a session that gets the frame its client sent right
// behind the upgrade request, before the switch was answered.
class WebSocketTakeOver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [fd, port] = testing::listen_on_loopback();
    ASSERT_GE(fd, 0);
    port_ = port;
    auto router = std::make_shared<const Router>(Router{[](HttpExchange& ex) -> asio::awaitable<void> {
      if (auto refusal = upgrade_refusal(ex)) {
        co_await ex.respond(plain_text_reply(refusal->first, refusal->second));
        co_return;
      }
      auto ws = take_websocket(ex);
      http::request<http::empty_body> request = ex.parser().get();
      auto echo = [](std::shared_ptr<WsStream> ws, http::request<http::empty_body> request) -> asio::awaitable<void> {
        constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await ws->async_accept(request, as_result);
        if (ec) co_return;
        beast::flat_buffer buffer;
        auto [rec, rn] = co_await ws->async_read(buffer, as_result);
        if (rec) co_return;
        ws->text(true);
        const auto text = "echo:" + beast::buffers_to_string(buffer.data());
        auto [wec, wn] = co_await ws->async_write(asio::buffer(text), as_result);
        (void)rn;
        (void)wn;
        (void)wec;
      };
      auto task = echo(std::move(ws), std::move(request));
      asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    }});
    server_ = std::thread([this, fd = fd, router] { (void)serve_http(rt_, UniqueFd(fd), router); });
  }
  void TearDown() override {
    rt_.stop();
    if (server_.joinable()) server_.join();
  }
  Runtime rt_{2};
  std::thread server_;
  std::uint16_t port_ = 0;
};

TEST_F(WebSocketTakeOver, RefusalsComeInOrder) {
  const std::string ok = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request;
    int status;
    std::string text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"POST /ws HTTP/1.1\r\n" + ok + "Sec-WebSocket-Version: 13\r\nContent-Length: 0\r\n", 405,
            "Request method must be `GET`"},
           {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n", 400, "Connection header did not include 'upgrade'"},
           {"GET /ws HTTP/1.1\r\nConnection: keep-alive, upgrade\r\nUpgrade: h2c\r\n", 400,
            "`Upgrade` header did not include 'websocket'"},
           {"GET /ws HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\n", 400,
            "`Sec-WebSocket-Key` header is missing"},
           {"GET /ws HTTP/1.1\r\n" + ok + "Sec-WebSocket-Version: 8\r\n", 400,
            "`Sec-WebSocket-Version` header did not include '13'"},
           {"GET /ws HTTP/1.0\r\n" + ok + "Sec-WebSocket-Version: 13\r\n", 426, "WebSocket upgrade needs HTTP/1.1"},
       }) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const auto req = c.request + "Host: t\r\n\r\n";
    [[maybe_unused]] auto n = ::write(fd, req.data(), req.size());
    ::shutdown(fd, SHUT_WR);
    const auto a = parse(read_all(fd));
    ::close(fd);
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.body, c.text);
  }
}

TEST_F(WebSocketTakeOver, AFrameSentBehindTheRequestIsRead) {
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // A masked text frame "hi", in the same write as the request.
  req += std::string("\x81\x82\x01\x02\x03\x04", 6);
  req += static_cast<char>('h' ^ 0x01);
  req += static_cast<char>('i' ^ 0x02);
  [[maybe_unused]] auto n = ::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  ssize_t r;
  while (got.find("echo:hi") == std::string::npos && (r = ::read(fd, buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(r));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_THAT(got, HasSubstr("echo:hi"));
}

}  // namespace
}  // namespace quarn::httpd
