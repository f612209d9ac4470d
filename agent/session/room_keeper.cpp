#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/session/room_keeper.hpp"
#include "signal/room_leave.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Discards whatever the room says until the connection ends (false) or the keeper is cancelled
// (true).
asio::awaitable<bool> hold_seat(SignalClient& client) {
  std::exception_ptr failure;
  try {
    for (;;) {
      auto next = recv_signal(client);
      auto event = co_await std::move(next);
      if (!event) co_return false;
    }
  } catch (const boost::system::system_error&) {
    failure = std::current_exception();
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace

asio::awaitable<void> room_keeper(std::string url, std::string code, RoomKeeperOptions options) {
  auto sleep = options.sleep ? options.sleep : timer_sleep;
  for (;;) {
    auto join = send_join(url, code, Role::Receiver, options.signal);
    auto joined = co_await std::move(join);
    if (joined) {
      auto holding = hold_seat(*joined);
      if (co_await std::move(holding)) {
        // Cancelled with the seat held: the keeper ends only once the hub has let the seat go, so
        // that its owner's next join of the room cannot meet the keeper as its peer.
        co_await asio::this_coro::reset_cancellation_state();
        auto leaving = leave_signal_room(std::move(*joined), options.leave_limit);
        (void)co_await std::move(leaving);
        co_return;
      }
    }
    auto pause = sleep(options.pause);
    co_await std::move(pause);
  }
}

}  // namespace quarn
