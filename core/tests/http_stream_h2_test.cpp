// The streaming client's HTTP/2 through nghttpx before the recording server: answers and bodies,
// streamed uploads, one shared connection, dropped answers, and the lanes that stay HTTP/1.1.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/digest.hpp"
#include "core/http_stream.hpp"
#include "core/runtime.hpp"
#include "tests/support/h2_window_server.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::http {
namespace {

namespace asio = boost::asio;
using testing::pattern_byte;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

std::string pattern(std::uint64_t n) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = pattern_byte(i);
  return out;
}

std::string sha(std::string_view s) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class StreamClientH2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.ok()) << backend_.error();
    if (!front_.ok()) GTEST_SKIP() << front_.error();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  StreamClient client(Http2 mode) {
    StreamClientOptions o;
    o.http2 = mode;
    o.extra_root_pems = {front_.ca_pem()};
    return StreamClient::create(o).value();
  }

  struct Got {
    unsigned status = 0;
    unsigned version = 0;
    std::string body;
    std::optional<std::string> length;
  };

  static asio::awaitable<Result<Got>> fetch(const StreamClient& c, StreamRequest r) {
    auto res = co_await c.send(std::move(r));
    if (!res) co_return std::unexpected(res.error());
    Got g{res->status, res->version, {}, res->header("content-length")};
    auto body = co_await res->read_all(std::size_t(1) << 30);
    if (!body) co_return std::unexpected(body.error());
    g.body = std::move(*body);
    co_return g;
  }

  // A small answer comes on the client's one connection: what went before left it usable.
  void expect_an_answer_on_the_one_connection(const StreamClient& c) {
    StreamRequest again;
    again.url = front_.base_url() + "/after";
    auto got = run(fetch(c, again));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, "hello");
    EXPECT_EQ(c.connections_opened(), 1u);
  }

  RecordingServer backend_{[](const RecordedRequest& r) {
    if (r.target == "/big") {
      RecordedReply reply;
      reply.generated_bytes = 8 << 20;
      return reply;
    }
    if (r.target == "/cut") {
      RecordedReply reply;
      reply.generated_bytes = 8 << 20;
      reply.cut_after = (1u << 20) + 12'345;
      return reply;
    }
    if (r.target == "/chunked") {
      RecordedReply reply;
      reply.generated_bytes = 300000;
      reply.chunked = true;
      return reply;
    }
    if (r.method == "PUT") return RecordedReply{201, {}, fmt::format("{} {}", r.body_size, r.body_sha256)};
    return RecordedReply{200, {{"X-Seen", r.target}}, "hello"};
  }};
  testing::Nghttpx front_{backend_.port()};
  Runtime rt_{2};
};

TEST_F(StreamClientH2Test, AnswersArriveWholeOverOneConnection) {
  for (const Http2 mode : {Http2::Fixed, Http2::Adaptive}) {
    auto c = client(mode);
    StreamRequest small;
    small.url = front_.base_url() + "/a?b=c";
    auto got = run(fetch(c, small));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200u);
    EXPECT_EQ(got->version, 20u);
    EXPECT_EQ(got->body, "hello");

    std::vector<std::future<Result<Got>>> calls;
    for (const char* target : {"/big", "/chunked", "/big", "/x"}) {
      StreamRequest r;
      r.url = front_.base_url() + target;
      calls.push_back(asio::co_spawn(rt_.executor(), fetch(c, r), asio::use_future));
    }
    const std::size_t sizes[] = {8 << 20, 300000, 8 << 20, 5};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto r = calls[i].get();
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body.size(), sizes[i]);
      if (sizes[i] > 5) {
        EXPECT_EQ(r->body, pattern(sizes[i]));
      }
    }
    EXPECT_EQ(c.connections_opened(), 1u);
  }
}

TEST_F(StreamClientH2Test, StreamedAndInMemoryUploads) {
  // Behind nghttpx's own 64 KiB windows every few frames wait for a window update; behind wide
  // ones a body goes out in bounded gathers that the socket may take whole, with no update coming
  // to ask for the next.
  testing::NghttpxOptions wide;
  wide.http2_window = 16 << 20;
  testing::Nghttpx wide_front(backend_.port(), {"localhost", "127.0.0.1"}, wide);
  ASSERT_TRUE(wide_front.ok()) << wide_front.error();
  const std::string data = pattern(3 << 20);
  for (const testing::Nghttpx* front : {&front_, &wide_front}) {
    StreamClientOptions o;
    o.http2 = Http2::Fixed;
    o.extra_root_pems = {front->ca_pem()};
    auto c = StreamClient::create(o).value();
    for (const bool known_length : {true, false}) {
      StreamRequest r;
      r.method = "PUT";
      r.url = front->base_url() + "/up";
      auto offset = std::make_shared<std::size_t>(0);
      r.source = [offset, &data]() -> asio::awaitable<Result<std::string>> {
        const std::size_t n = std::min<std::size_t>(100000, data.size() - *offset);
        std::string piece = data.substr(*offset, n);
        *offset += n;
        co_return piece;
      };
      if (known_length) r.source_length = data.size();
      auto got = run(fetch(c, r));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, 201u);
      EXPECT_EQ(got->version, 20u);
      EXPECT_EQ(got->body, fmt::format("{} {}", data.size(), sha(data)));
    }
    StreamRequest whole;
    whole.method = "PUT";
    whole.url = front->base_url() + "/up";
    whole.body = "abc";
    auto got = run(fetch(c, whole));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, fmt::format("3 {}", sha("abc")));
  }
}

// The body in pieces of `piece` bytes; after `fail_after` bytes the source fails instead.
BodySource slices(std::shared_ptr<const std::string> data, std::size_t piece,
                  std::size_t fail_after = std::string::npos) {
  auto offset = std::make_shared<std::size_t>(0);
  return [data, piece, fail_after, offset]() -> asio::awaitable<Result<std::string>> {
    if (*offset >= fail_after) co_return fail(ErrorKind::Io, "disk gone");
    const std::size_t n = std::min(piece, data->size() - *offset);
    std::string out = data->substr(*offset, n);
    *offset += n;
    co_return out;
  };
}

TEST_F(StreamClientH2Test, UploadsAndDownloadsAtOnceOverOneConnection) {
  const auto data = std::make_shared<const std::string>(pattern(6 << 20));
  for (const Http2 mode : {Http2::Fixed, Http2::Adaptive}) {
    auto c = client(mode);
    std::vector<std::future<Result<Got>>> calls;
    for (int i = 0; i < 6; ++i) {
      StreamRequest r;
      if (i % 2 == 0) {
        r.method = "PUT";
        r.url = front_.base_url() + "/up";
        r.source = slices(data, 256 * 1024);
        r.source_length = data->size();
      } else {
        r.url = front_.base_url() + "/big";
      }
      calls.push_back(asio::co_spawn(rt_.executor(), fetch(c, r), asio::use_future));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto r = calls[i].get();
      ASSERT_TRUE(r) << r.error().message;
      if (i % 2 == 0) {
        EXPECT_EQ(r->status, 201u);
        EXPECT_EQ(r->body, fmt::format("{} {}", data->size(), sha(*data)));
      } else {
        EXPECT_EQ(r->body, pattern(8 << 20));
      }
    }
    EXPECT_EQ(c.connections_opened(), 1u);
  }
}

TEST_F(StreamClientH2Test, AFailingUploadBodyResetsOnlyItsStream) {
  const auto data = std::make_shared<const std::string>(pattern(4 << 20));
  for (const Http2 mode : {Http2::Fixed, Http2::Adaptive}) {
    auto c = client(mode);
    StreamRequest broken;
    broken.method = "PUT";
    broken.url = front_.base_url() + "/up";
    broken.source = slices(data, 100000, 3 << 20);
    broken.source_length = data->size();
    auto failed = run(fetch(c, broken));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::Io);
    EXPECT_EQ(failed.error().message, "request body: disk gone");

    StreamRequest whole;
    whole.method = "PUT";
    whole.url = front_.base_url() + "/up";
    whole.source = slices(data, 100000);
    whole.source_length = data->size();
    auto got = run(fetch(c, whole));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, fmt::format("{} {}", data->size(), sha(*data)));
    EXPECT_EQ(c.connections_opened(), 1u);
  }
}

TEST_F(StreamClientH2Test, ADroppedAnswerLeavesTheConnectionUsable) {
  auto c = client(Http2::Adaptive);
  auto dropped = run([](const StreamClient& c, std::string url) -> asio::awaitable<Result<std::size_t>> {
    StreamRequest r;
    r.url = std::move(url);
    auto res = co_await c.send(std::move(r));
    if (!res) co_return std::unexpected(res.error());
    std::string piece;
    auto first = co_await res->read_chunk(piece);
    if (!first) co_return std::unexpected(first.error());
    co_return piece.size();  // the rest is dropped with the answer
  }(c, front_.base_url() + "/big"));
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_GT(*dropped, 0u);
  expect_an_answer_on_the_one_connection(c);
}

// Readers that ask for whole pieces at a time (what a download gathers for the disk) share one
// connection's window with one another: however the windows stand, each gets its whole body.
TEST_F(StreamClientH2Test, ReadersAskingForLargePiecesShareOneConnection) {
  for (const Http2 mode : {Http2::Fixed, Http2::Adaptive}) {
    auto c = client(mode);
    auto read_big = [&](std::string target) -> asio::awaitable<Result<std::string>> {
      StreamRequest r;
      r.url = front_.base_url() + target;
      auto res = co_await c.send(std::move(r));
      if (!res) co_return std::unexpected(res.error());
      std::string body;
      std::string piece;
      for (;;) {
        auto read = co_await res->read_chunk(piece, std::size_t(1) << 30);
        if (!read) co_return std::unexpected(read.error());
        if (piece.empty()) co_return body;
        body += piece;
      }
    };
    std::vector<std::future<Result<std::string>>> calls;
    for (const char* target : {"/big", "/big", "/chunked", "/big", "/x"})
      calls.push_back(asio::co_spawn(rt_.executor(), read_big(target), asio::use_future));
    const std::size_t sizes[] = {8 << 20, 8 << 20, 300000, 8 << 20, 5};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto r = calls[i].get();
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->size(), sizes[i]);
      if (sizes[i] > 5) {
        EXPECT_EQ(*r, pattern(sizes[i]));
      }
    }
    EXPECT_EQ(c.connections_opened(), 1u);
  }
}

// A backend that dies part-way through an answer of known length, behind the front: the front
// resets that stream and keeps the connection, so the bytes the answer still owed never come.
// The reader, asking for large pieces, learns of the reset, and the next answer comes on the same
// connection.
TEST_F(StreamClientH2Test, AnAnswerCutBehindTheFrontFailsAloneAndPromptly) {
  for (const Http2 mode : {Http2::Fixed, Http2::Adaptive}) {
    SCOPED_TRACE(mode == Http2::Fixed ? "fixed" : "adaptive");
    auto c = client(mode);
    auto read_cut = [&]() -> asio::awaitable<Result<std::uint64_t>> {
      StreamRequest r;
      r.url = front_.base_url() + "/cut";
      auto res = co_await c.send(std::move(r));
      if (!res) co_return std::unexpected(res.error());
      std::uint64_t total = 0;
      std::string piece;
      for (;;) {
        auto read = co_await res->read_chunk(piece, 128u << 10);
        if (!read) co_return std::unexpected(read.error());
        if (piece.empty()) co_return total;
        total += piece.size();
      }
    };
    auto f = asio::co_spawn(rt_.executor(), read_cut(), asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto cut = f.get();
    ASSERT_FALSE(cut) << "read " << *cut << " bytes of a body cut short";
    EXPECT_EQ(cut.error().kind, ErrorKind::Io);
    EXPECT_TRUE(cut.error().message.starts_with("receive: stream reset")) << cut.error().message;
    expect_an_answer_on_the_one_connection(c);
  }
}

TEST_F(StreamClientH2Test, OffAndPlainHttpStayHttp1) {
  auto off = client(Http2::Off);
  StreamRequest r;
  r.url = front_.base_url() + "/a";
  auto got = run(fetch(off, r));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->version, 11u);

  // Over TLS the proxy writes a record at a time: bodies of known length, one after another on one
  // connection, each read whole.
  for (int i = 0; i < 2; ++i) {
    StreamRequest big;
    big.url = front_.base_url() + "/big";
    auto whole = run(fetch(off, big));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->version, 11u);
    EXPECT_TRUE(whole->body == pattern(8 << 20));
    auto small = run(fetch(off, r));
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->body, "hello");
  }

  auto on = client(Http2::Adaptive);
  StreamRequest plain;
  plain.url = fmt::format("http://127.0.0.1:{}/a", backend_.port());
  auto direct = run(fetch(on, plain));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->version, 11u);
  EXPECT_EQ(direct->body, "hello");
}

// A reader that stops for a while after every `every` bytes, as one writing to a busy disk does.
struct ReaderPauses {
  std::uint64_t every = 0;  // 0: never
  std::chrono::milliseconds pause{0};
  std::function<bool()> until;  // a pause first lasts until this holds (at most 10 s), if given
  std::size_t at_least = 1;      // what each read asks for
  std::vector<std::size_t>* pieces = nullptr;  // the size of each piece read, if given
};

// Reads a whole body from the window server, counting bytes and checking a few.
asio::awaitable<Result<std::uint64_t>> drain(const StreamClient& c, std::string url, ReaderPauses pauses = {}) {
  StreamRequest r;
  r.url = std::move(url);
  auto res = co_await c.send(std::move(r));
  if (!res) co_return std::unexpected(res.error());
  std::uint64_t total = 0;
  std::string piece;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto read = co_await res->read_chunk(piece, pauses.at_least);
    if (!read) co_return std::unexpected(read.error());
    if (piece.empty()) co_return total;
    if (pauses.pieces) pauses.pieces->push_back(piece.size());
    if (piece[0] != pattern_byte(total)) co_return fail(ErrorKind::Other, "body bytes out of order");
    const std::uint64_t before = total;
    total += piece.size();
    if (pauses.every && before / pauses.every != total / pauses.every) {
      using namespace std::chrono_literals;
      for (int waited = 0; pauses.until && !pauses.until() && waited < 10000; ++waited) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      timer.expires_after(pauses.pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

// A client of the window server in `mode`, and one whole answer drained through it.
StreamClient window_client(const testing::H2WindowServer& server, Http2 mode) {
  StreamClientOptions o;
  o.http2 = mode;
  o.extra_root_pems = {server.ca_pem()};
  return StreamClient::create(o).value();
}

Result<std::uint64_t> drain_once(Runtime& rt, const StreamClient& c, const testing::H2WindowServer& server,
                                 ReaderPauses pauses = {}) {
  return asio::co_spawn(rt.executor(), drain(c, fmt::format("https://127.0.0.1:{}/w", server.port()), pauses),
                        asio::use_future).get();
}

TEST(StreamClientH2Windows, AdaptiveStartsAtTheProtocolWindowAndFollowsTheRoundTrip) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t body = 256ull << 20;
  testing::H2WindowServer server(body, 50ms);
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  auto c = window_client(server, Http2::Adaptive);
  auto got = drain_once(rt, c, server);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body);

  const auto seen = server.observed();
  ASSERT_FALSE(seen.initial_windows.empty());
  EXPECT_EQ(seen.initial_windows.front(), 65535u);
  std::uint32_t largest = 0;
  for (auto w : seen.initial_windows) {
    EXPECT_LE(w, 16u << 20);
    largest = std::max(largest, w);
  }
  EXPECT_GT(largest, 65535u * 4) << "the stream window grew";
  for (std::size_t i = 1; i < seen.initial_windows.size(); ++i)
    EXPECT_GT(seen.initial_windows[i], seen.initial_windows[i - 1]) << "a window is announced again only when it grows";
  std::uint32_t largest_connection_step = 0;
  for (auto [stream, increment] : seen.window_updates) {
    if (stream == 0) largest_connection_step = std::max(largest_connection_step, increment);
    EXPECT_LE(increment, 64u << 20);
  }
  EXPECT_GT(largest_connection_step, 65535u) << "the connection window grew";
  EXPECT_GT(seen.pings, 0u);
}

// A server that answers PINGs between its body frames, as a proxy does, makes a round trip carry a
// few frames, far less than half the window; the window grows on the bytes the reader leaves
// waiting instead. Each pause lasts until the window is full, whatever the server's pace: then
// nothing arrives until the reader reads again, and the next answer must still count the backlog.
TEST(StreamClientH2Windows, AdaptiveGrowsForAReaderThatFallsBehind) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t body = 32ull << 20;
  testing::H2WindowServer server(body, 0ms, {.paced = true});
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  auto c = window_client(server, Http2::Adaptive);
  auto got = drain_once(rt, c, server, {.every = 2u << 20, .pause = 5ms, .until = [&] { return server.held_back(); }});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body);

  const auto seen = server.observed();
  ASSERT_FALSE(seen.initial_windows.empty());
  EXPECT_EQ(seen.initial_windows.front(), 65535u);
  const std::uint32_t largest = *std::max_element(seen.initial_windows.begin(), seen.initial_windows.end());
  EXPECT_GE(largest, 1u << 20) << "the window grew with the bytes waiting for the reader";
  EXPECT_LE(largest, 16u << 20);
}

TEST(StreamClientH2Windows, FixedAnnouncesItsWindowsOnceAndNeverPings) {
  testing::H2WindowServer server(32u << 20, std::chrono::milliseconds(0));
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  auto c = window_client(server, Http2::Fixed);
  auto got = drain_once(rt, c, server);
  ASSERT_TRUE(got) << got.error().message;
  const auto seen = server.observed();
  EXPECT_EQ(seen.initial_windows, (std::vector<std::uint32_t>{2u << 20}));
  ASSERT_FALSE(seen.window_updates.empty());
  EXPECT_EQ(seen.window_updates.front(), (std::pair<std::int32_t, std::uint32_t>{0, (8u << 20) - 65535}));
  EXPECT_EQ(seen.pings, 0u);
}

// A reader that asks for large pieces is woken once a piece is there, not for every frame, while
// the windows let that much come; where they do not (the adaptive lane starts at 65,535 bytes), it
// takes what came and the windows open again. A piece larger than the client's buffer is never
// waited for.
TEST(StreamClientH2Windows, AReaderAskingForLargePiecesGetsThemAsTheWindowsAllow) {
  constexpr std::uint64_t body = 16u << 20;
  testing::H2WindowServer server(body, std::chrono::milliseconds(0));
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  const struct {
    Http2 mode;
    std::size_t at_least;
    bool pieces_as_asked;  // every piece but the last at least `at_least`
  } cases[] = {
      {Http2::Fixed, 128u << 10, true},
      {Http2::Fixed, 4u << 20, false},  // past the 256 KiB buffer: pieces of the buffer's size
      {Http2::Adaptive, 256u << 10, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.at_least);
    auto c = window_client(server, row.mode);
    std::vector<std::size_t> pieces;
    auto got = drain_once(rt, c, server, {.at_least = row.at_least, .pieces = &pieces});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, body);
    ASSERT_FALSE(pieces.empty());
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_LE(pieces[i], 256u << 10);
      if (row.pieces_as_asked) {
        EXPECT_GE(pieces[i], row.at_least) << "piece " << i;
      }
    }
    if (!row.pieces_as_asked) {
      EXPECT_LT(pieces.size(), body / (16u << 10)) << "woken less than once a frame";
    }
  }
}

// How a connection's bytes reach the client: a TLS 1.2 server's first frames in the read that
// ended the handshake must be read as frames, and a connection that ends mid-body fails its answer
// with the connection's end, not a TLS fault.
TEST(StreamClientH2Connection, FramesThatCameWithTheHandshakeAreRead) {
  testing::H2WindowServer server(1u << 20, std::chrono::milliseconds(0), {.settings_with_handshake = true});
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  for (const Http2 mode : {Http2::Fixed, Http2::Adaptive}) {
    auto c = window_client(server, mode);
    for (int request = 0; request < 2; ++request) {
      auto got = drain_once(rt, c, server);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, 1u << 20);
    }
    EXPECT_EQ(c.connections_opened(), 1u);
  }
}

TEST(StreamClientH2Connection, AnEndMidBodyFailsTheAnswer) {
  testing::H2WindowServer server(8u << 20, std::chrono::milliseconds(0), {.cut_after = 1u << 20});
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  auto c = window_client(server, Http2::Fixed);
  auto got = drain_once(rt, c, server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Io);
  EXPECT_EQ(got.error().message, "receive: connection closed");
}

// A server that resets an answer part-way keeps the connection: the bytes the reset answer will
// never bring must not be waited for, and the next answer on the connection arrives whole.
TEST(StreamClientH2Connection, AnAnswerResetMidBodyFailsAloneAndPromptly) {
  constexpr std::uint64_t body = 8u << 20;
  testing::H2WindowServer server(body, std::chrono::milliseconds(0), {.reset_after = (1u << 20) + 12'345});
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  const auto url = fmt::format("https://127.0.0.1:{}/w", server.port());
  for (const Http2 mode : {Http2::Fixed, Http2::Adaptive}) {
    SCOPED_TRACE(mode == Http2::Fixed ? "fixed" : "adaptive");
    auto c = window_client(server, mode);
    for (const bool first : {true, false}) {
      auto f = asio::co_spawn(rt.executor(), drain(c, url, {.at_least = 128u << 10}), asio::use_future);
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto got = f.get();
      if (first) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::Io);
        EXPECT_EQ(got.error().message, "receive: stream reset (INTERNAL_ERROR)");
      } else {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, body);
      }
    }
    EXPECT_EQ(c.connections_opened(), 1u);
  }
}

// A server that stops granting window holds an upload after its first window: the request fails
// with kind Timeout once none of its waiting bytes went for the stall limit, whether its body was
// handed over whole (the wait is then for the answer) or streamed (the wait is for room), and the
// next request goes on a new connection, which answers.
TEST(StreamClientH2Connection, AnUploadTheServerGrantsNoWindowForFailsAndTheNextRequestGoesOnANewConnection) {
  testing::H2WindowServer server(1u << 20, std::chrono::milliseconds(0), {.grants_no_window = true});
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt{2};
  const auto url = fmt::format("https://127.0.0.1:{}/w", server.port());
  const auto data = std::make_shared<const std::string>(pattern(4u << 20));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    StreamClientOptions o;
    o.http2 = Http2::Fixed;
    o.extra_root_pems = {server.ca_pem()};
    o.stall_limit = std::chrono::seconds(1);
    auto c = StreamClient::create(o).value();
    StreamRequest put;
    put.method = "PUT";
    put.url = url;
    if (streamed) {
      put.source = slices(data, 256u << 10);
      put.source_length = data->size();
    } else {
      put.body = *data;
    }
    auto sent = asio::co_spawn(rt.executor(), c.send(std::move(put)), asio::use_future);
    // A bound on the test alone: without the stall limit the upload waits for good.
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto got = sent.get();
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(got.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(got.error().message, "send: stalled (no byte taken for 1 s)");
    auto next = drain_once(rt, c, server);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, 1u << 20);
    EXPECT_EQ(c.connections_opened(), 2u);
  }
}

}  // namespace
}  // namespace quarn::http
