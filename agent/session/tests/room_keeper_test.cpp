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
  KeeperRun(Runtime& rt, std::string url, std::string code) : strand_(asio::make_strand(rt.executor())) {
    RoomKeeperOptions options;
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
    if (cancelled_.exchange(true)) return;
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended_.get_future().wait_for(20s), std::future_status::ready) << "the keeper ignored its cancellation";
  }

  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal cancel_;
  std::promise<void> ended_;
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
