// The receive windows of a QUIC connection over loopback, with the product's window sizes: a reader
// that pauses, or reads slowly, while more than a window's worth is sent gets every byte once it
// reads again, on one stream and on several that share the connection's window; and a reader that
// gives a stream up ends its pending read and gives the stream's unread bytes back.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "transport/detail/quic_engine.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

// Unread bytes the receiving end holds for stream `id`: what has arrived and nobody read.
std::size_t held_unread(QuicConnection& conn, std::int64_t id) {
  detail::ConnState& c = *conn.state();
  std::lock_guard lock(c.ep->mu);
  const detail::StreamState* s = c.stream(id);
  return s == nullptr ? 0 : s->received.size() + s->reader_filled;
}

struct FlowReader {
  std::size_t read_size = 0;     // each read's buffer
  std::size_t pause_every = 0;   // read this many bytes, then pause until nothing more arrives (0: never)
  bool pause_first = true;       // pause before the first read
};

// Waits until the stream's unread bytes stop growing (the sender has used the credit it has), and
// before the first read until some have come.
asio::awaitable<void> pause_until_still(std::shared_ptr<QuicConnection> conn, std::int64_t id, bool first) {
  std::size_t last = held_unread(*conn, id);
  for (int still = 0; still < 40;) {  // 40 looks 5 ms apart that saw nothing new
    co_await sleep_for(5ms);
    const std::size_t now = held_unread(*conn, id);
    still = now == last && (now > 0 || !first) ? still + 1 : 0;
    last = now;
  }
}

asio::awaitable<void> flow_read(std::shared_ptr<QuicConnection> conn, FlowReader how,
                                std::shared_ptr<std::vector<std::vector<std::uint8_t>>> got,
                                std::shared_ptr<std::atomic<int>> done) {
  auto in = co_await conn->accept_uni();
  if (!in) {
    ADD_FAILURE() << "accept: " << in.error().message;
    co_return;
  }
  const std::int64_t id = (*in)->id();
  std::vector<std::uint8_t>& out = got->at(static_cast<std::size_t>(id / 4));
  if (how.pause_first) co_await pause_until_still(conn, id, true);
  std::vector<std::uint8_t> buf(how.read_size);
  std::size_t since_pause = 0;
  for (;;) {
    auto n = co_await (*in)->read(buf);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().message;
      break;
    }
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    since_pause += *n;
    if (how.pause_every > 0 && since_pause >= how.pause_every) {
      since_pause = 0;
      co_await pause_until_still(conn, id, false);
    }
  }
  done->fetch_add(1);
}

asio::awaitable<void> flow_send(std::unique_ptr<QuicSendStream> out, std::vector<std::uint8_t> data,
                                std::shared_ptr<std::atomic<int>> done) {
  if (!co_await send_all(*out, data)) co_return;
  EXPECT_TRUE(co_await out->finish());
  done->fetch_add(1);
}

TEST(QuicFlowControl, ASlowOrPausedReaderGetsEveryByteOfMoreThanAWindow) {
  struct Case {
    std::string name;
    int streams;
    std::size_t bytes;  // per stream
    FlowReader reader;
  };
  const QuicTransportConfig defaults;
  const std::size_t window = defaults.stream_receive_window;
  const std::vector<Case> cases = {
      {"one stream, paused until a window waits unread, then read in chunk-sized reads", 1, 24'000'000,
       {4 * 1024 * 1024 + 45, 0, true}},
      {"one stream, a chunk read at a time with a pause after each", 1, 24'000'000,
       {4 * 1024 * 1024 + 45, 4 * 1024 * 1024, false}},
      {"one stream, small reads, pausing after each half window", 1, 3 * window, {64 * 1024, window / 2, true}},
      {"more streams than the connection's window holds, each paused", 6, window + 1'000'000,
       {4 * 1024 * 1024 + 45, 0, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QuicEnds e;
    ASSERT_TRUE(e.connect_over(loopback_socket(e.rt), loopback_socket(e.rt)));
    run_on(e.rt, [&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto got = std::make_shared<std::vector<std::vector<std::uint8_t>>>(k.streams);
      auto sent = std::make_shared<std::atomic<int>>(0);
      auto received = std::make_shared<std::atomic<int>>(0);
      std::vector<std::vector<std::uint8_t>> data(k.streams);
      for (int i = 0; i < k.streams; ++i) asio::co_spawn(ex, flow_read(e.server, k.reader, got, received), asio::detached);
      for (int i = 0; i < k.streams; ++i) {
        data[i].resize(k.bytes);
        random_bytes(data[i]);
        auto out = co_await e.client->open_uni();
        CO_ASSERT_TRUE(out);
        asio::co_spawn(ex, flow_send(std::move(*out), data[i], sent), asio::detached);
      }
      // A bound against a hang only: a stall keeps the transfer where it stopped.
      const auto deadline = std::chrono::steady_clock::now() + 240s;
      while ((received->load() < k.streams || sent->load() < k.streams) && std::chrono::steady_clock::now() < deadline)
        co_await sleep_for(10ms);
      for (int i = 0; i < k.streams; ++i) {
        EXPECT_EQ(got->at(i).size(), data[i].size()) << "stream " << i << " stopped";
        EXPECT_TRUE(got->at(i) == data[i]) << "stream " << i;
      }
      EXPECT_EQ(sent->load(), k.streams);
    }());
  }
}

// Connects over loopback with these receive windows on both ends.
bool connect_with_receive_windows(QuicEnds& e, std::uint64_t connection_window, std::uint64_t stream_window) {
  auto scfg = quic_server_config(e.ids.server, e.ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(e.ids.client, e.ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
  if (!scfg || !ccfg) return false;
  for (QuicTransportConfig* t : {&(*scfg)->transport, &(*ccfg)->transport}) {
    t->receive_window = connection_window;
    t->stream_receive_window = stream_window;
  }
  e.server_ep = make_quic_endpoint_on(e.rt.executor(), loopback_socket(e.rt), *scfg);
  e.client_ep = make_quic_endpoint_on(e.rt.executor(), loopback_socket(e.rt));
  run_on(e.rt, [&]() -> asio::awaitable<void> {
    auto c = co_await e.client_ep->connect(e.server_ep->local_address(), *ccfg);
    auto srv = co_await e.server_ep->accept();
    if (c && srv) {
      e.client = *c;
      e.server = *srv;
    }
  }());
  return e.client && e.server;
}

asio::awaitable<void> read_once_into(std::shared_ptr<QuicRecvStream> in, std::shared_ptr<std::promise<IoResult<std::size_t>>> out) {
  std::vector<std::uint8_t> buf(64 * 1024);
  out->set_value(co_await in->read(buf));
}

// Writes a byte at a time until a write fails; false when none did within the bound.
asio::awaitable<bool> writes_fail(QuicSendStream& out, std::chrono::seconds bound) {
  const std::uint8_t one = 1;
  for (const auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    auto n = co_await out.write(ByteView(&one, 1));
    if (!n) co_return true;
    co_await sleep_for(20ms);
  }
  co_return false;
}

// A receiver that gives a stalled stream up (its read still pending, as the chunk reader leaves it)
// must end that read, make the sender's next writes on it fail rather than be read and thrown
// away, and give back what it held unread: with a connection window of 1 MiB held by a stream
// given up, nothing else could move on the connection.
TEST(QuicFlowControl, AStreamGivenUpEndsItsPendingReadStopsThePeerAndGivesItsUnreadBytesBack) {
  constexpr std::uint64_t window = 1 << 20;
  QuicEnds e;
  ASSERT_TRUE(connect_with_receive_windows(e, window, window));
  run_on(e.rt, [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // A stream read to a pause: its reader waits for more with a read pending.
    auto quiet_out = co_await e.client->open_uni();
    CO_ASSERT_TRUE(quiet_out);
    std::vector<std::uint8_t> first(1000, 3);
    CO_ASSERT_TRUE(co_await send_all(**quiet_out, first));
    auto quiet_in = co_await e.server->accept_uni();
    CO_ASSERT_TRUE(quiet_in);
    std::shared_ptr<QuicRecvStream> quiet(std::move(*quiet_in));
    std::vector<std::uint8_t> buf(first.size());
    auto n = co_await quiet->read(buf);
    CO_ASSERT_TRUE(n && *n == first.size());
    auto pending = std::make_shared<std::promise<IoResult<std::size_t>>>();
    auto pending_done = pending->get_future();
    asio::co_spawn(ex, read_once_into(quiet, pending), asio::detached);
    co_await sleep_for(100ms);  // the read waits now
    // A stream holding the rest of the connection's window unread (the quiet stream's first bytes,
    // read, are not handed back before half the window is).
    auto full_out = co_await e.client->open_uni();
    CO_ASSERT_TRUE(full_out);
    std::vector<std::uint8_t> fill(window, 5);
    CO_ASSERT_TRUE(co_await send_all(**full_out, fill));
    auto full_in = co_await e.server->accept_uni();
    CO_ASSERT_TRUE(full_in);
    const std::int64_t full_id = (*full_in)->id();
    const std::size_t rest = window - first.size();
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         held_unread(*e.server, full_id) < rest && std::chrono::steady_clock::now() < until;)
      co_await sleep_for(5ms);
    CO_ASSERT_TRUE(held_unread(*e.server, full_id) == rest);

    quiet->give_up();
    (*full_in)->give_up();
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         pending_done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until;)
      co_await sleep_for(5ms);
    CO_ASSERT_TRUE(pending_done.wait_for(0s) == std::future_status::ready);
    const IoResult<std::size_t> ended = pending_done.get();
    CO_ASSERT_TRUE(!ended);
    EXPECT_EQ(ended.error().kind, IoErrorKind::ConnectionAborted) << ended.error().message;
    EXPECT_TRUE(co_await writes_fail(**quiet_out, 30s)) << "the sender's writes on a stream given up went on";

    // Three windows more on a fresh stream: they move only if the given-up bytes came back.
    std::vector<std::vector<std::uint8_t>> data(3);
    auto got = std::make_shared<std::vector<std::vector<std::uint8_t>>>(3);
    auto sent = std::make_shared<std::atomic<int>>(0);
    auto received = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(ex, flow_read(e.server, {64 * 1024, 0, false}, got, received), asio::detached);
    auto next_out = co_await e.client->open_uni();
    CO_ASSERT_TRUE(next_out);
    const std::size_t slot = static_cast<std::size_t>((*next_out)->id() / 4);
    data[slot].resize(3 * window);
    random_bytes(data[slot]);
    asio::co_spawn(ex, flow_send(std::move(*next_out), data[slot], sent), asio::detached);
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         (received->load() < 1 || sent->load() < 1) && std::chrono::steady_clock::now() < until;)
      co_await sleep_for(10ms);
    EXPECT_EQ(got->at(slot).size(), data[slot].size()) << "the connection's window stayed held";
    EXPECT_TRUE(got->at(slot) == data[slot]);
  }());
}

}  // namespace
}  // namespace quarn
