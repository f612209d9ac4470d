// The data stream router: parked streams, registration order, re-registration, the parking cap,
// stop, and the accept loop over a loopback QUIC connection; the connection's stream acceptor
// ending with its connection.

#include "agent/receive/stream_router.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "agent/receive/stream_acceptor.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "transport/https/https_conn.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

// Fills the whole tag with one byte, so tags built from different values differ and tags built
// from the same value match.
StreamTag tag_of(std::uint8_t b) {
  StreamTag t;
  t.fill(b);
  return t;
}

// A receiving half over fixed bytes that notes when it is dropped.
class BytesRecv final : public DataRecvStream {
 public:
  // The drop counter is shared because a stream usually dies inside the router or a channel, where
  // the test has no handle on it. It may be null, and then the destructor counts nothing.
  BytesRecv(std::vector<std::uint8_t> data, std::shared_ptr<int> drops, int id)
      : data_(std::move(data)), drops_(std::move(drops)), id_(id) {}
  ~BytesRecv() override {
    if (drops_) ++*drops_;
  }
  // Copies as much as fits and advances, then returns 0 for every later read with no error, which
  // is how the end of the data shows. With 16 bytes and a 10-byte buffer, the reads give 10, 6, 0.
  // It never suspends.
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  int id() const { return id_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::shared_ptr<int> drops_;
  int id_;
};

// The data is empty because tests that call route() pass the tag beside the stream, so nothing is
// read from it; the id and the drop counter are what they check.
std::unique_ptr<DataRecvStream> stream(int id, std::shared_ptr<int> drops = nullptr) {
  return std::make_unique<BytesRecv>(std::vector<std::uint8_t>{}, std::move(drops), id);
}

// The cast is unchecked, so pass it streams made by stream() and not ones that came from a real
// connection. A null stream, which next() gives at the end of a channel, becomes -1 and can't be
// mistaken for one of the ids used here.
int id_of(const std::unique_ptr<DataRecvStream>& s) { return s ? static_cast<BytesRecv&>(*s).id() : -1; }

class StreamRouterTest : public ::testing::Test {
 protected:
  Runtime rt{2};
};

TEST_F(StreamRouterTest, EarlyStreamsComeFirstAndInOrder) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    StreamRouter router;
    router.route(tag_of(1), stream(1));
    // A stream under another tag, between the two for tag 1. Registering tag 1 must take its own
    // two and leave this one, so the parked count goes from 3 to 1.
    router.route(tag_of(2), stream(99));
    router.route(tag_of(1), stream(2));
    EXPECT_EQ(router.parked_count(), 3u);
    auto ch = router.receiver_begin_file(tag_of(1));
    EXPECT_EQ(router.parked_count(), 1u);
    router.route(tag_of(1), stream(3));
    EXPECT_EQ(id_of(co_await ch->next()), 1);
    EXPECT_EQ(id_of(co_await ch->next()), 2);
    EXPECT_EQ(id_of(co_await ch->next()), 3);
  }());
}

TEST_F(StreamRouterTest, RegisteringAgainClosesTheFirstChannel) {
  run_on(rt, [&]() -> asio::awaitable<void> {
    StreamRouter router;
    auto first = router.receiver_begin_file(tag_of(1));
    router.route(tag_of(1), stream(1));
    // Both registrations use the same tag. Stream 1 is already in the first channel and stays
    // readable there, after which that channel reports its end; stream 2, routed later, must reach
    // the second.
    auto second = router.receiver_begin_file(tag_of(1));
    router.route(tag_of(1), stream(2));
    EXPECT_EQ(id_of(co_await first->next()), 1);  // delivered before the switch
    EXPECT_EQ(co_await first->next(), nullptr);
    EXPECT_EQ(id_of(co_await second->next()), 2);
  }());
}

TEST_F(StreamRouterTest, StreamForAGoneReceiverIsDropped) {
  auto drops = std::make_shared<int>(0);
  StreamRouter router;
  { auto ch = router.receiver_begin_file(tag_of(1)); }
  // The block above has already destroyed the channel. The stream must be dropped during this call
  // and not parked as if its receiver were still to come.
  router.route(tag_of(1), stream(1, drops));
  EXPECT_EQ(*drops, 1);
  EXPECT_EQ(router.parked_count(), 0u);
}

TEST_F(StreamRouterTest, ShortStreamIsDroppedWithoutTrace) {
  auto drops = std::make_shared<int>(0);
  // Lives outside the coroutine so that the parked stream is still held when the drops are counted
  // below; a router local to the coroutine would destroy that stream too.
  auto router = std::make_shared<StreamRouter>();
  run_on(rt, [&]() -> asio::awaitable<void> {
    // Ten bytes end before a whole tag has been read, so the stream is dropped. The sixteen below
    // are enough, and that stream is parked although no data follows its tag.
    auto s = std::make_unique<BytesRecv>(std::vector<std::uint8_t>(10, 1), drops, 1);
    co_await accept_data_stream(std::move(s), router);
    auto full = std::make_unique<BytesRecv>(std::vector<std::uint8_t>(16, 1), drops, 2);
    co_await accept_data_stream(std::move(full), router);
  }());
  EXPECT_EQ(*drops, 1);
  EXPECT_EQ(router->parked_count(), 1u);
}

TEST_F(StreamRouterTest, ParkingIsCapped) {
  auto drops = std::make_shared<int>(0);
  // Room for two parked streams, so the third call drops one. Registering tag 1 then brings the
  // count down to one, and stream 4 parks without a further drop.
  StreamRouter router(2);
  router.route(tag_of(1), stream(1, drops));
  router.route(tag_of(2), stream(2, drops));
  router.route(tag_of(3), stream(3, drops));
  EXPECT_EQ(router.parked_count(), 2u);
  EXPECT_EQ(*drops, 1);
  auto ch = router.receiver_begin_file(tag_of(1));  // frees a place
  router.route(tag_of(3), stream(4, drops));
  EXPECT_EQ(router.parked_count(), 2u);
  EXPECT_EQ(*drops, 1);
}

TEST_F(StreamRouterTest, StopDropsParkedStreamsAndClosesChannels) {
  auto drops = std::make_shared<int>(0);
  run_on(rt, [&]() -> asio::awaitable<void> {
    StreamRouter router;
    auto open = router.receiver_begin_file(tag_of(9));
    router.route(tag_of(1), stream(1, drops));
    router.route(tag_of(1), stream(2, drops));
    router.stop();
    EXPECT_EQ(router.parked_count(), 0u);
    EXPECT_EQ(*drops, 2);
    EXPECT_EQ(co_await open->next(), nullptr);
    // Registering after stop still returns a usable channel, but one that has already ended, so a
    // late receiver doesn't wait forever. A stream routed after stop is dropped at once.
    auto late = router.receiver_begin_file(tag_of(1));
    EXPECT_EQ(co_await late->next(), nullptr);
    router.route(tag_of(1), stream(3, drops));
    EXPECT_EQ(*drops, 3);
  }());
}

TEST_F(StreamRouterTest, AcceptLoopRoutesQuicStreamsByTag) {
  Runtime quic_rt{4};
  Identities ids = Identities::make();
  run_on(quic_rt, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_quic_pair(quic_rt, ids);
    CO_ASSERT_TRUE(pair);
    auto router = std::make_shared<StreamRouter>();
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<const DataConn> receiver = pair.receiver;
    // The loop runs detached beside the test body and shares ownership of the router and the
    // connection with it.
    asio::co_spawn(ex, accept_stream_loop(receiver, router), asio::detached);

    // Keeps the sender's stream handles alive after open_tagged returns, until the test is done
    // with them.
    std::vector<BiStream> opened;
    auto open_tagged = [&](std::uint8_t tag, std::string body) -> asio::awaitable<bool> {
      auto bi = co_await pair.sender->open_bi();
      if (!bi) co_return false;
      StreamTag t = tag_of(tag);
      // The tag goes first on the wire and the body follows directly. This local hides the bytes()
      // helper that is used further down.
      std::vector<std::uint8_t> bytes(t.begin(), t.end());
      bytes.insert(bytes.end(), body.begin(), body.end());
      const bool ok = co_await send_all(*bi->send, bytes);
      // Ends the sending side, so that read_all on the receiver sees the end of the body and
      // returns.
      co_await bi->send->finish();
      opened.push_back(std::move(*bi));
      co_return ok;
    };
    // Each stream is parked before the next opens, so arrival order is known.
    CO_ASSERT_TRUE(co_await open_tagged(5, "first"));
    CO_ASSERT_TRUE(co_await await_condition([&] { return router->parked_count() == 1; }));
    CO_ASSERT_TRUE(co_await open_tagged(5, "second"));
    CO_ASSERT_TRUE(co_await await_condition([&] { return router->parked_count() == 2; }));
    // Registered with two streams parked and the third not yet opened, so the order check covers
    // both parked and directly delivered streams.
    auto ch = router->receiver_begin_file(tag_of(5));
    CO_ASSERT_TRUE(co_await open_tagged(5, "third"));
    for (const char* want : {"first", "second", "third"}) {
      auto s = co_await ch->next();
      CO_ASSERT_TRUE(s != nullptr);
      // Yields the body without the tag, because the accept loop has consumed the tag before
      // routing.
      auto body = co_await testing::read_all(*s);
      EXPECT_EQ(std::string(body.begin(), body.end()), want);
    }
    router->stop();
    pair.receiver->close(0, bytes("bye"));
  }());
}

// A connection closed while its carrier could still deliver streams (a listener's tasks outlive
// the session): the acceptor reports the end and lets go of the connection, and with it of the
// carrier's tasks.
TEST_F(StreamRouterTest, AcceptorEndsWhenItsConnectionIsClosed) {
  // The sending ends stay in this scope for the whole test, so the channels don't end by losing
  // their producers. What ends the acceptor has to be the close of the connection.
  auto [control_tx, control_rx] = make_channel<ControlHandOver>(4);
  auto [bi_tx, bi_rx] = make_channel<BiStream>(4);
  auto [uni_tx, uni_rx] = make_channel<UniHandOver>(4);
  // Observes the connection without keeping it alive, from outside the coroutine so it can be
  // checked after the coroutine's own references are gone.
  std::weak_ptr<const DataConn> weak;
  auto ended = std::make_shared<std::atomic<int>>(0);
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto sending = control_tx.send(ControlHandOver{});
    CO_ASSERT_TRUE(co_await std::move(sending));
    ListenerTaskGuard no_tasks;
    std::string fp = "fp";
    auto accepting = https_accept_control(std::move(control_rx), std::move(bi_rx), std::move(uni_rx),
                                          std::move(no_tasks), std::move(fp), false);
    auto accepted = co_await std::move(accepting);
    CO_ASSERT_TRUE(accepted);
    std::shared_ptr<const DataConn> conn = *accepted;
    // Takes the control stream off the connection before the acceptor is attached, so the acceptor
    // doesn't receive it as a data stream.
    auto taking = conn->accept_bi();
    auto control = co_await std::move(taking);
    CO_ASSERT_TRUE(control);  // the control stream
    weak = conn;
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = StreamAcceptor::for_connection(ex, conn);
    acceptor->attach_direct([](std::unique_ptr<DataRecvStream>) {}, [ended] { ++*ended; });
    conn->close(0, bytes("bye"));  // the channels' producers are all still there
    EXPECT_TRUE(co_await await_condition([&] { return ended->load() == 1; }, 10s));
  }());
  // The end callback may run slightly before the acceptor's task has released its reference, so
  // the check polls for up to ten seconds instead of testing once.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(weak.expired()) << "the acceptor still holds the closed connection";
}

}  // namespace
}  // namespace quarn
