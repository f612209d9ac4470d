#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/session/room_keeper.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> room_keeper(std::string url, std::string code, RoomKeeperOptions options) {
  auto sleep = options.sleep ? options.sleep : timer_sleep;
  for (;;) {
    auto join = send_join(url, code, Role::Receiver, options.signal);
    auto joined = co_await std::move(join);
    if (joined) {
      // Whatever the room says is of no interest: the connection only keeps the seat.
      for (;;) {
        auto next = recv_signal(*joined);
        auto event = co_await std::move(next);
        if (!event) break;
      }
    }
    auto pause = sleep(options.pause);
    co_await std::move(pause);
  }
}

}  // namespace quarn
