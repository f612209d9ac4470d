// The streaming client against the recording server, plain and over TLS from a test authority.

#include "core/http_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include "core/async/limit.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "tests/support/one_shot_server.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::http {
namespace {

namespace asio = boost::asio;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

class StreamClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // A client that reaches the host "b.h" at the server, trusting its authority.
  StreamClient client_for(const RecordingServer& server, StreamClientOptions options = {}) {
    options.pin = PinnedHost{"b.h", {{"127.0.0.1", server.port()}}};
    if (!server.ca_pem().empty()) options.extra_root_pems.push_back(server.ca_pem());
    auto c = StreamClient::create(std::move(options));
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  std::string url(const RecordingServer& server, bool tls, std::string_view target) {
    return fmt::format("{}://b.h:{}{}", tls ? "https" : "http", server.port(), target);
  }

  // Sends and reads the whole answer.
  asio::awaitable<Result<std::pair<unsigned, std::string>>> fetch(const StreamClient& client, StreamRequest r) {
    auto res = co_await client.send(std::move(r));
    if (!res) co_return std::unexpected(res.error());
    auto body = co_await res->read_all(std::size_t(1) << 31);
    if (!body) co_return std::unexpected(body.error());
    co_return std::pair{res->status, std::move(*body)};
  }

  Runtime rt_{2};
};

// A PUT of `total` bytes of 'x', in memory or streamed in pieces of `piece`.
StreamRequest upload_of(std::uint16_t port, std::size_t total, std::size_t piece, bool streamed) {
  StreamRequest put{"PUT", fmt::format("http://b.h:{}/upload", port)};
  if (!streamed) {
    put.body = std::string(total, 'x');
    return put;
  }
  auto sent = std::make_shared<std::size_t>(0);
  put.source_length = total;
  put.source = [sent, total, piece]() -> asio::awaitable<Result<std::string>> {
    const auto n = std::min(piece, total - *sent);
    *sent += n;
    co_return std::string(n, 'x');
  };
  return put;
}

TEST_F(StreamClientTest, SendsTargetHostAndHeadersAsGivenAndNothingMore) {
  for (const bool tls : {false, true}) {
    RecordingServer server([](const RecordedRequest&) { return RecordedReply{200, {}, "ok"}; },
                           tls ? std::vector<std::string>{"b.h"} : std::vector<std::string>{});
    ASSERT_TRUE(server.ok()) << server.error();
    auto client = client_for(server);
    const std::string host = fmt::format("b.h:{}", server.port());
    struct Case {
      std::string method;
      std::string target;
      std::optional<std::string> body;
      Fields headers;
      Fields expected;  // after Host
    };
    const Case cases[] = {
        {"GET", "/bk/a/../b/./c//d%20e?partNumber=1&uploadId=x%2Fy",
         {},
         {{"x-amz-date", "20250102T030405Z"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"authorization", "AWS4 x"},
          {"range", "bytes=0-9"}},
         {{"x-amz-date", "20250102T030405Z"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"authorization", "AWS4 x"},
          {"range", "bytes=0-9"}}},
        {"PUT", "/k", "abc", {{"x-amz-date", "d"}}, {{"x-amz-date", "d"}, {"Content-Length", "3"}}},
        {"PUT", "/empty", {}, {}, {{"Content-Length", "0"}}},
        {"POST", "/k?uploads=", {}, {}, {{"Content-Length", "0"}}},
        {"HEAD", "/k", {}, {}, {}},
        {"DELETE", "/k", {}, {}, {}},
    };
    for (const auto& c : cases) {
      StreamRequest r;
      r.method = c.method;
      r.url = url(server, tls, c.target);
      for (const auto& [n, v] : c.headers) r.headers.push_back({n, v});
      r.body = c.body;
      auto got = run(fetch(client, r));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->first, 200u);
      const auto seen = server.requests().back();
      EXPECT_EQ(seen.method, c.method);
      EXPECT_EQ(seen.target, c.target);
      Fields expected{{"Host", host}};
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
      EXPECT_EQ(seen.fields, expected) << c.method << " " << c.target << (tls ? " tls" : "");
      EXPECT_EQ(seen.body, c.body.value_or(""));
    }
    // Every request went over the one kept-alive connection.
    EXPECT_EQ(server.connections(), 1u);
  }
}

// A gibibyte over plain HTTP; over TLS a body of many records whose end falls inside one.
TEST_F(StreamClientTest, StreamsLargeBodiesUpAndDown) {
  struct Case {
    bool tls;
    std::uint64_t size;
  };
  for (const auto& [tls, size] : {Case{false, std::uint64_t(1) << 30}, Case{true, (std::uint64_t(48) << 20) + 3}}) {
    SCOPED_TRACE(fmt::format("tls {} size {}", tls, size));
    RecordingServer server([size](const RecordedRequest& r) {
      RecordedReply reply;
      if (r.method == "GET") reply.generated_bytes = size;
      return reply;
    }, tls ? std::vector<std::string>{"b.h"} : std::vector<std::string>{});
    ASSERT_TRUE(server.ok()) << server.error();
    auto client = client_for(server);

    // Up: 1 MiB pieces of the pattern from a producer, with and without a declared length.
    for (const bool declared : {true, false}) {
      auto sent = std::make_shared<std::uint64_t>(0);
      StreamRequest up;
      up.method = "PUT";
      up.url = url(server, tls, "/big");
      up.source = [sent, size]() -> asio::awaitable<Result<std::string>> {
        std::string piece(std::min<std::uint64_t>(1 << 20, size - *sent), '\0');
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = testing::pattern_byte(*sent + i);
        *sent += piece.size();
        co_return piece;
      };
      if (declared) up.source_length = size;
      auto put = run(fetch(client, up));
      ASSERT_TRUE(put) << put.error().message;
      const auto seen = server.requests().back();
      EXPECT_EQ(seen.body_size, size);
      EXPECT_EQ(seen.chunked, !declared);
    }
    const auto up_hash = server.requests().back().body_sha256;

    // Down: read as chunks no larger than the buffer, hashed as they come.
    auto down = [&]() -> asio::awaitable<Result<std::string>> {
      StreamRequest r;
      r.url = url(server, tls, "/big");
      auto res = co_await client.send(r);
      if (!res) co_return std::unexpected(res.error());
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      std::uint64_t total = 0;
      for (;;) {
        auto piece = co_await res->next_chunk();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) break;
        if (piece->size() > client.options().buffer_bytes)
          co_return fail(ErrorKind::Other, "chunk over the buffer size");
        total += piece->size();
        EVP_DigestUpdate(md, piece->data(), piece->size());
      }
      Hash32 digest{};
      unsigned len = 0;
      EVP_DigestFinal_ex(md, digest.data(), &len);
      EVP_MD_CTX_free(md);
      if (total != size) co_return fail(ErrorKind::Other, fmt::format("{} bytes", total));
      co_return hex_encode(digest);
    };
    auto got = run(down());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, up_hash);  // the same pattern both ways
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST_F(StreamClientTest, ChunkedAnswersAndChunkedBodies) {
  RecordingServer server([](const RecordedRequest& r) {
    RecordedReply reply;
    reply.chunked = true;
    reply.body = "a chunked answer in pieces of seven bytes: " + r.body;
    return reply;
  });
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = client_for(server);
  auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"", "three", "two ", "one "});
  StreamRequest r;
  r.method = "POST";
  r.url = url(server, false, "/echo");
  r.source = [pieces]() -> asio::awaitable<Result<std::string>> {
    std::string p = pieces->back();
    pieces->pop_back();
    co_return p;
  };
  auto got = run(fetch(client, r));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->second, "a chunked answer in pieces of seven bytes: one two three");
  EXPECT_TRUE(server.requests().back().chunked);
  auto again = run(fetch(client, StreamRequest{"GET", url(server, false, "/x")}));
  ASSERT_TRUE(again);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(StreamClientTest, AnAnswerOfKnownLengthArrivesWholeOrFailsWhenCutShort) {
  struct Case {
    bool tls;
    std::optional<std::uint64_t> cut_after;
  };
  constexpr std::uint64_t size = (3 << 20) + 17;  // several buffers and a ragged end
  for (const auto& c : {Case{false, {}}, Case{true, {}}, Case{false, 1 << 20}, Case{true, 1 << 20}, Case{false, 0}}) {
    SCOPED_TRACE(fmt::format("tls {} cut {}", c.tls, c.cut_after.value_or(size)));
    RecordingServer server(
        [&](const RecordedRequest& r) {
          RecordedReply reply;
          reply.generated_bytes = size;
          if (r.target == "/cut") reply.cut_after = c.cut_after;
          return reply;
        },
        c.tls ? std::vector<std::string>{"b.h"} : std::vector<std::string>{});
    ASSERT_TRUE(server.ok()) << server.error();
    auto client = client_for(server);
    auto got = run(fetch(client, StreamRequest{"GET", url(server, c.tls, "/cut")}));
    if (!c.cut_after) {
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(got->second.size(), size);
      bool pattern = true;
      for (std::uint64_t i = 0; i < size && pattern; ++i) pattern = got->second[i] == testing::pattern_byte(i);
      EXPECT_TRUE(pattern);
      EXPECT_EQ(client.idle_connections(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Io);
    EXPECT_TRUE(got.error().message.starts_with("receive: ")) << got.error().message;
    EXPECT_EQ(client.idle_connections(), 0u);
    // The broken connection is gone; the next request opens its own.
    auto next = run(fetch(client, StreamRequest{"GET", url(server, c.tls, "/whole")}));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->second.size(), size);
    EXPECT_EQ(server.connections(), 2u);
  }
}

// read_into() gathers a body in the caller's own buffer, never more than asked for at once nor
// than the client's buffer, and leaves the connection for the next request once the body ended.
TEST_F(StreamClientTest, ReadIntoFillsTheCallersBufferAPieceAtATime) {
  struct Case {
    bool tls;
    bool chunked;
    std::size_t ask;  // bytes asked for each time
  };
  constexpr std::uint64_t size = (1 << 20) + 4099;
  for (const auto& c : {Case{false, false, 1 << 20}, Case{false, false, 1000}, Case{true, false, 1 << 20},
                        Case{false, true, 1 << 20}, Case{true, true, 70000}}) {
    SCOPED_TRACE(fmt::format("tls {} chunked {} ask {}", c.tls, c.chunked, c.ask));
    RecordingServer server(
        [&](const RecordedRequest&) {
          RecordedReply reply;
          reply.generated_bytes = size;
          reply.chunked = c.chunked;
          return reply;
        },
        c.tls ? std::vector<std::string>{"b.h"} : std::vector<std::string>{});
    ASSERT_TRUE(server.ok()) << server.error();
    StreamClientOptions options;
    options.buffer_bytes = 64 << 10;
    auto client = client_for(server, options);
    auto gather = [&]() -> asio::awaitable<Result<std::string>> {
      StreamRequest request{"GET", url(server, c.tls, "/body")};
      auto res = co_await client.send(std::move(request));
      if (!res) co_return std::unexpected(res.error());
      std::string out(size + 1, '\0');
      std::size_t got = 0;
      for (;;) {
        auto zero = co_await res->read_into(out.data() + got, 0);
        if (!zero || *zero != 0) co_return fail(ErrorKind::Other, "a read of nothing gave bytes");
        auto n = co_await res->read_into(out.data() + got, std::min(c.ask, out.size() - got));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        if (*n > std::min<std::size_t>(c.ask, 64 << 10))
          co_return fail(ErrorKind::Other, fmt::format("one read gave {} bytes", *n));
        got += *n;
      }
      if (!res->finished()) co_return fail(ErrorKind::Other, "the body ended unfinished");
      out.resize(got);
      co_return out;
    };
    auto got = run(gather());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), size);
    bool pattern = true;
    for (std::uint64_t i = 0; i < size && pattern; ++i) pattern = (*got)[i] == testing::pattern_byte(i);
    EXPECT_TRUE(pattern);
    EXPECT_EQ(client.idle_connections(), 1u);
  }
}

// A connection left idle by a request on one io_context serves the next request on another, there:
// here the first context no longer runs at all, so anything still bound to it would never finish.
TEST_F(StreamClientTest, AnIdleConnectionServesARequestOnAnotherContext) {
  // Before the client: its idle connections go before the contexts their sockets belong to.
  asio::io_context first;
  asio::io_context second;
  RecordingServer server([](const RecordedRequest&) {
    RecordedReply reply;
    reply.generated_bytes = 3 << 20;
    return reply;
  });
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = client_for(server);
  auto fetch_on = [&](asio::io_context& io, const char* target) -> Result<std::pair<unsigned, std::string>> {
    auto f = asio::co_spawn(io, fetch(client, StreamRequest{"GET", url(server, false, target)}), asio::use_future);
    const auto ready = [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    io.run_for(std::chrono::seconds(20));
    io.restart();
    if (ready()) return f.get();
    // Stuck on the first context: both run until it ends, so nothing is left waiting on either.
    for (int i = 0; i < 1000 && !ready(); ++i) {
      for (auto* each : {&first, &second}) {
        each->run_for(std::chrono::milliseconds(10));
        each->restart();
      }
    }
    return fail(ErrorKind::Timeout, "no answer on the request's own context");
  };
  auto one = fetch_on(first, "/one");
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(client.idle_connections(), 1u);
  for (const char* target : {"/two", "/three"}) {
    auto next = fetch_on(second, target);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->second.size(), 3u << 20);
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(StreamClientTest, AnAnswerLeftUnreadOrDroppedClosesItsConnection) {
  RecordingServer server([](const RecordedRequest&) {
    RecordedReply reply;
    reply.generated_bytes = 64 << 20;
    return reply;
  });
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = client_for(server);
  auto partly = [&]() -> asio::awaitable<Result<void>> {
    StreamRequest r{"GET", url(server, false, "/a")};
    auto res = co_await client.send(std::move(r));
    if (!res) co_return std::unexpected(res.error());
    auto piece = co_await res->next_chunk();
    if (!piece) co_return std::unexpected(piece.error());
    co_return Result<void>{};  // the answer goes away unfinished
  };
  ASSERT_TRUE(run(partly()));
  EXPECT_EQ(client.idle_connections(), 0u);
  ASSERT_TRUE(run(fetch(client, StreamRequest{"GET", url(server, false, "/b")})));
  ASSERT_TRUE(run(fetch(client, StreamRequest{"GET", url(server, false, "/c")})));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, 0u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(seen[2].connection, 1u);
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(StreamClientTest, AServerClosedIdleConnectionIsLeftAndOneClosedUnderARequestIsReplayedOnlyWhenThatIsSafe) {
  struct Case {
    std::string method;
    bool streamed;
    bool restartable;  // a streamed body that can start over
    bool replayable;   // may go again after a connection that took it closed without an answer
  };
  const Case cases[] = {{"GET", false, false, true},
                        {"PUT", false, false, true},
                        {"POST", false, false, false},
                        {"PUT", true, false, false},
                        {"PUT", true, true, true},
                        {"POST", true, true, false}};
  for (const bool noticed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + (c.streamed ? " streamed" : "") + (c.restartable ? ", restartable" : "") +
                   (noticed ? ", closed while idle" : ", closed under it"));
      // The first answer comes back without "close". Then the server either hangs up on the idle
      // connection, which the client sees before it sends again, or takes the next request on it
      // and hangs up without answering.
      auto on_first = std::make_shared<std::atomic<int>>(0);
      RecordingServer server([noticed, on_first](const RecordedRequest& r) {
        RecordedReply reply;
        const int nth = r.connection == 0 ? on_first->fetch_add(1) : -1;
        if (noticed) reply.close_after = nth == 0;
        else reply.drop = nth == 1;
        return reply;
      });
      ASSERT_TRUE(server.ok());
      auto client = client_for(server);
      ASSERT_TRUE(run(fetch(client, StreamRequest{"GET", url(server, false, "/first")})));
      StreamRequest r{c.method, url(server, false, "/second")};
      const auto once = [] {
        auto done = std::make_shared<bool>(false);
        return BodySource([done]() -> asio::awaitable<Result<std::string>> {
          std::string piece = *done ? "" : "data";
          *done = true;
          co_return piece;
        });
      };
      if (c.streamed) {
        r.source = once();
        r.source_length = 4;
        if (c.restartable) r.source_again = once;
      } else if (c.method != "GET") {
        r.body = "data";
      }
      // Loopback delivers the server's shutdown as it is made.
      if (noticed)
        while (server.closed_connections() == 0) std::this_thread::yield();
      auto got = run(fetch(client, r));
      const bool succeeds = noticed || c.replayable;
      ASSERT_EQ(got.has_value(), succeeds) << (got ? "" : got.error().message);
      if (succeeds) {
        EXPECT_EQ(server.requests().back().target, "/second");
        EXPECT_EQ(server.requests().back().connection, 1u);
        if (c.method != "GET") {
          EXPECT_EQ(server.requests().back().body, "data") << "the whole body, once";
        }
      }
    }
  }
}

TEST_F(StreamClientTest, ARequestDroppedMidBodyClosesItsConnection) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{}; });
  ASSERT_TRUE(server.ok());
  auto client = client_for(server);
  // The producer gives one piece, then fails (first case) or never gives the next (second case,
  // where the caller drops the request).
  for (const bool stalls : {false, true}) {
    StreamRequest warm{"GET", url(server, false, "/warm")};
    ASSERT_TRUE(run(fetch(client, warm)));
    ASSERT_EQ(client.idle_connections(), 1u);
    auto step = std::make_shared<int>(0);
    StreamRequest put{"PUT", url(server, false, "/upload")};
    put.source_length = 1 << 20;
    put.source = [step, stalls]() -> asio::awaitable<Result<std::string>> {
      if ((*step)++ == 0) co_return std::string(1000, 'x');
      if (!stalls) co_return fail(ErrorKind::Io, "disk gone");
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      co_return std::string();
    };
    auto task = [&]() -> asio::awaitable<std::optional<Result<StreamResponse>>> {
      co_return co_await detail::with_limit(std::chrono::milliseconds(300), client.send(std::move(put)));
    };
    auto got = run(task());
    if (stalls) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(*got);
      EXPECT_EQ((*got).error().message, "request body: disk gone");
    }
    EXPECT_EQ(client.idle_connections(), 0u);
    StreamRequest after{"GET", url(server, false, "/after")};
    ASSERT_TRUE(run(fetch(client, after)));
    // The broken request's record may land after the next one: find both by target.
    const auto seen = server.requests();
    auto last_of = [&](std::string_view target) {
      for (auto it = seen.rbegin(); it != seen.rend(); ++it)
        if (it->target == target) return it->connection;
      return std::size_t(-1);
    };
    EXPECT_EQ(last_of("/after"), last_of("/warm") + 1) << (stalls ? "stalled" : "failed");
  }
}

TEST_F(StreamClientTest, TlsChecksTheCertificateName) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{}; }, {"other.example"});
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = client_for(server);
  auto got = run(fetch(client, StreamRequest{"GET", url(server, true, "/")}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Unreachable);
  EXPECT_TRUE(got.error().message.starts_with("TLS handshake with b.h: ")) << got.error().message;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(StreamClientTest, ConnectionsLeaveFromTheBoundAddress) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{}; });
  ASSERT_TRUE(server.ok());
  for (const std::string local : {"127.0.0.1", "127.0.0.2"}) {
    StreamClientOptions options;
    options.local_address = asio::ip::make_address(local);
    auto client = client_for(server, options);
    ASSERT_TRUE(run(fetch(client, StreamRequest{"GET", url(server, false, "/")})));
    EXPECT_EQ(server.requests().back().peer_address, local);
  }
  StreamClientOptions v6;
  v6.local_address = asio::ip::make_address("::1");
  auto client = client_for(server, v6);
  auto got = run(fetch(client, StreamRequest{"GET", url(server, false, "/")}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Unreachable);
}

TEST_F(StreamClientTest, RefusesUrlsItCannotSendAsWritten) {
  auto client = StreamClient::create();
  ASSERT_TRUE(client);
  for (const char* bad : {"ftp://h/x", "http:///x", "http://u:p@h/x", "http://h:99999/", "http://[::1/", "nothing"}) {
    auto got = run(client->send(StreamRequest{"GET", bad}));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, ErrorKind::Invalid) << bad;
  }
}

// Reads one request head from `c`; false when the peer closed first.
bool read_request_head(int c) {
  std::string head;
  char b[1];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(c, b, 1) != 1) return false;
    head += b[0];
  }
  return true;
}

// Once the client asks again on `c`, answers with the body "next".
void answer_next(int c) {
  if (!read_request_head(c)) return;
  const std::string_view next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  (void)!::send(c, next.data(), next.size(), MSG_NOSIGNAL);
  read_request_head(c);
}

// A client that reaches the host "b.h" at a one-shot server's port.
StreamClient one_shot_client(std::uint16_t port, StreamClientOptions options = {}) {
  options.pin = PinnedHost{"b.h", {{"127.0.0.1", port}}};
  return StreamClient::create(std::move(options)).value();
}

TEST_F(StreamClientTest, AChunkedAnswerIsReadByItsFramingHoweverItsBytesArrive) {
  const std::string long_data(26, 'z');
  const std::string good = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n1A \r\n" +
                           long_data + "\r\n0\r\nX-Sum: 1\r\n\r\n";
  struct Case {
    std::string wire;
    std::size_t step;
    std::optional<std::string> body;  // none: the read fails with `error` in its message
    std::string error;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {good, 1, "hello" + long_data, ""},
      {good, 7, "hello" + long_data, ""},
      {good, good.size(), "hello" + long_data, ""},
      {head + "zz\r\nhello\r\n0\r\n\r\n", 3, std::nullopt, "bad chunk"},
      {head + "5\r\nhelloXX0\r\n\r\n", 4, std::nullopt, "bad chunk"},
      {head + "5\r\nhello\r\n0\r\nno colon\r\n\r\n", 5, std::nullopt, "bad trailer"},
      {head + "5\r\nhel", 2, std::nullopt, "receive:"},
      {head + "5\r\nhello\r\n", 64, std::nullopt, "receive:"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{:?} in steps of {}", k.wire.substr(head.size()), k.step));
    testing::OneShotServer server([&k](int c) {
      if (read_request_head(c)) {
        for (std::size_t at = 0; at < k.wire.size(); at += k.step) {
          const std::string_view piece = std::string_view(k.wire).substr(at, k.step);
          // A client that gave up on bad framing has closed: no SIGPIPE for the writes after it.
          if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
          if (k.step < 16) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // A body read to its end leaves the connection for the next request.
        if (k.body) answer_next(c);
      }
      ::close(c);
    });
    ASSERT_NE(server.port(), 0);
    auto client = one_shot_client(server.port());
    auto got = run(fetch(client, StreamRequest{"GET", fmt::format("http://b.h:{}/a", server.port())}));
    if (!k.body) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(k.error), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().kind, ErrorKind::Io);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->second, *k.body);
    EXPECT_EQ(client.idle_connections(), 1u) << "the trailer read, the connection is kept";
    auto next = run(fetch(client, StreamRequest{"GET", fmt::format("http://b.h:{}/b", server.port())}));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->second, "next");
  }
}

// A body of known length whose bytes come slowly, a few at a time and its last ones after a pause,
// is read whole however large the reader's buffer, and the connection then carries the next
// answer's head, which no read may wait past.
TEST_F(StreamClientTest, AnAnswerOfKnownLengthArrivingSlowlyIsReadWholeAndTheNextAnswerToo) {
  constexpr std::size_t size = 300000;
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = testing::pattern_byte(i);
  const std::string wire = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size) + body;
  const struct {
    std::size_t step;     // bytes a write
    std::size_t tail;     // the last bytes, sent after a pause
    std::size_t buffer;   // the reader's buffer
  } cases[] = {{1000, 10, 256 << 10}, {64 << 10, 1, 1 << 20}, {7, 70000, 4096}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("steps of {}, {} at the end, buffer {}", k.step, k.tail, k.buffer));
    testing::OneShotServer server([&](int c) {
      if (read_request_head(c)) {
        const std::size_t slow = wire.size() - k.tail;
        for (std::size_t at = 0; at < slow; at += k.step) {
          const std::string_view piece = std::string_view(wire).substr(at, std::min(k.step, slow - at));
          if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
          if (at / k.step % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)!::send(c, wire.data() + slow, k.tail, MSG_NOSIGNAL);
        answer_next(c);
      }
      ::close(c);
    });
    ASSERT_NE(server.port(), 0);
    auto client = one_shot_client(server.port(), {.buffer_bytes = k.buffer});
    auto got = run(fetch(client, StreamRequest{"GET", fmt::format("http://b.h:{}/a", server.port())}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->second == body) << got->second.size() << " bytes";
    auto next = run(fetch(client, StreamRequest{"GET", fmt::format("http://b.h:{}/b", server.port())}));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->second, "next");
  }
}

// Refuses a request from its head alone: answers without reading the body and closes with the body
// unread, so the client's writes end in a reset.
void refuse_from_the_head(int c) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string_view answer = "HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 4\r\n\r\nfull";
  (void)!::write(c, answer.data(), answer.size());
  const linger reset{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(c);
}

TEST_F(StreamClientTest, AnAnswerSentBeforeTheBodyWasReadReachesTheCallerThroughTheReset) {
  for (const bool streamed : {true, false}) {
    testing::OneShotServer server(refuse_from_the_head);
    ASSERT_NE(server.port(), 0);
    StreamClientOptions options;
    options.pin = PinnedHost{"b.h", {{"127.0.0.1", server.port()}}};
    auto client = StreamClient::create(std::move(options));
    ASSERT_TRUE(client);
    constexpr std::size_t total = 256 << 20;
    StreamRequest put = upload_of(server.port(), total, 1 << 20, streamed);
    auto got = run(fetch(*client, std::move(put)));
    ASSERT_TRUE(got) << got.error().message << (streamed ? " streamed" : " whole");
    EXPECT_EQ(got->first, 507u);
    EXPECT_EQ(got->second, "full");
    EXPECT_EQ(client->idle_connections(), 0u);
  }
}

// A server that takes a request's head and then reads nothing more: once the socket buffers are
// full no byte of the body moves. The request fails with kind Timeout after the stall limit,
// whether its body was in memory or streamed, and its connection is not kept.
TEST_F(StreamClientTest, ABodyTheServerStopsReadingFailsAfterTheStallLimit) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    std::atomic<bool> done{false};
    testing::OneShotServer server([&done](int c) {
      if (read_request_head(c))
        while (!done) ::usleep(10'000);
      ::close(c);
    });
    ASSERT_NE(server.port(), 0);
    StreamClientOptions options;
    options.stall_limit = std::chrono::seconds(1);
    auto client = one_shot_client(server.port(), options);
    constexpr std::size_t total = 64 << 20;
    StreamRequest put = upload_of(server.port(), total, 256 << 10, streamed);
    auto sending = asio::co_spawn(rt_.executor(), client.send(std::move(put)), asio::use_future);
    // A bound on the test alone: without the stall limit the write waits for good.
    const bool ended = sending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    done = true;
    ASSERT_TRUE(ended);
    auto got = sending.get();
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(got.error().message, "send: stalled (no byte taken for 1 s)");
    EXPECT_EQ(client.idle_connections(), 0u);
  }
}

}  // namespace
}  // namespace quarn::http
