#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/session/room_keeper.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal/tests/test_hub.hpp"
#include "tests/support/ports.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A room keeper on the runtime that the test can cancel, with its pauses recorded (and shortened).
class KeeperRun {
 public:
  KeeperRun(Runtime& rt, std::string url, std::string code, std::chrono::milliseconds leave_limit = 2s)
      : strand_(asio::make_strand(rt.executor())) {
    RoomKeeperOptions options;
    options.leave_limit = leave_limit;
    options.sleep = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(wait);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto keeper = room_keeper(std::move(url), std::move(code), std::move(options));
    asio::co_spawn(strand_, std::move(keeper),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
  }

  ~KeeperRun() { cancel(); }

  // Cancels the keeper and waits until it has ended.
  void cancel() {
    request_cancel();
    ASSERT_TRUE(ended_within(20s)) << "the keeper ignored its cancellation";
  }
  // Cancels the keeper without waiting for its end.
  void request_cancel() {
    if (cancelled_.exchange(true)) return;
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }
  bool ended_within(std::chrono::milliseconds bound) { return ended_future_.wait_for(bound) == std::future_status::ready; }

  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal cancel_;
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

void expect_receiver_join(const std::string& text, std::string_view code) {
  auto v = json::parse(text);
  ASSERT_TRUE(v) << text;
  const auto* o = v->as_object();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(*o->find("type"), json::Value("join"));
  EXPECT_EQ(*o->find("code"), json::Value(code));
  EXPECT_EQ(*o->find("role"), json::Value("receiver"));
}

TEST(RoomKeeperTest, HoldsTheReceiverSeatAndRejoinsAfterAPause) {
  Runtime rt(2);
  testing::TestHub hub;
  KeeperRun keeper(rt, hub.url(), "4-apple-river");

  auto first = hub.accept();
  ASSERT_TRUE(first);
  expect_receiver_join(first->read_text(), "4-apple-river");
  // Whatever the hub sends is read and dropped.
  first->send_text(R"({"type":"peerJoined","code":"4-apple-river"})");
  first->send_text("not even json");
  EXPECT_TRUE(keeper.pauses().empty());
  first->close();

  auto second = hub.accept();
  ASSERT_TRUE(second);
  expect_receiver_join(second->read_text(), "4-apple-river");
  EXPECT_EQ(keeper.pauses(), std::vector<std::chrono::milliseconds>{500ms});

  keeper.cancel();
  // Cancelling closes the held connection.
  for (;;) {
    auto frame = second->read();
    if (frame.kind == testing::HubFrame::Kind::Close || frame.kind == testing::HubFrame::Kind::End) break;
  }
}

// Cancelled with the seat held, the keeper leaves the room before it ends: it closes its connection
// and waits for the hub to close it too, so that whoever cancelled it can join the room again at
// once without meeting the keeper as its peer.
TEST(RoomKeeperTest, ACancelledKeeperEndsOnlyOnceTheHubHasClosedItsSeat) {
  Runtime rt(2);
  testing::TestHub hub;
  KeeperRun keeper(rt, hub.url(), "4-apple-river", 120s);
  auto seat = hub.accept();
  ASSERT_TRUE(seat);
  expect_receiver_join(seat->read_text(), "4-apple-river");

  keeper.request_cancel();
  // The hub has not answered the keeper's Close yet: its seat is still taken.
  EXPECT_FALSE(keeper.ended_within(1s)) << "the keeper ended while the hub still held its seat";
  // Reading the Close answers it and ends the connection.
  testing::HubFrame frame;
  do {
    frame = seat->read();
  } while (frame.kind != testing::HubFrame::Kind::Close && frame.kind != testing::HubFrame::Kind::End);
  EXPECT_EQ(frame.kind, testing::HubFrame::Kind::Close);
  EXPECT_TRUE(keeper.ended_within(20s));
}

TEST(RoomKeeperTest, UnreachableHubIsRetriedUntilCancelled) {
  Runtime rt(2);
  const auto port = testing::free_tcp_port();
  KeeperRun keeper(rt, "ws://127.0.0.1:" + std::to_string(port) + "/ws", "4-apple-river");
  for (int i = 0; i < 2000 && keeper.pauses().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  keeper.cancel();
  const auto pauses = keeper.pauses();
  ASSERT_GE(pauses.size(), 3u);
  for (auto p : pauses) EXPECT_EQ(p, 500ms);
}

}  // namespace
}  // namespace quarn
