#pragma once
// A task that does nothing until it is cancelled: the side of a race that must never win by itself.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

inline boost::asio::awaitable<void> until_cancelled() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  auto waited = never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)co_await std::move(waited);
}

}  // namespace quarn
