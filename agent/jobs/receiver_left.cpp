/*
 * Reads the seat's events until a bye arrives, then races the connection's own end against a grace
 * timer, closes the connection only if the timer wins, and finally waits to be cancelled.
 */
#include "agent/jobs/receiver_left.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/until_cancelled.hpp"
#include "core/on_strand.hpp"
#include "signal/client.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> close_when_receiver_left(std::shared_ptr<const SignalClient> seat,
                                               std::shared_ptr<const DataConn> conn, std::function<void()> on_closed) {
  // Reading takes events from the client, which a const seat does not allow.
  auto client = std::const_pointer_cast<SignalClient>(std::move(seat));
  for (;;) {
    auto next = recv_signal(*client);
    auto event = co_await std::move(next);
    // A failed read is no bye, so the connection is left open.
    if (!event) break;
    if (!std::holds_alternative<signal_events::Bye>(*event)) continue;
    asio::steady_timer grace(co_await asio::this_coro::executor, RECEIVER_LEFT_GRACE);
    auto ended = conn->closed();
    auto waited = grace.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = on_strand(std::move(ended) || std::move(waited));
    // The index follows the order of the race: 0 is the connection's own end, 1 the timer.
    // on_closed runs before the close, so whatever it records is in place when the serve sees the
    // connection end.
    if ((co_await std::move(race)).index() == 1) {
      if (on_closed) on_closed();
      conn->close(0, ByteView(reinterpret_cast<const std::uint8_t*>(RECEIVER_LEFT_REASON.data()),
                              RECEIVER_LEFT_REASON.size()));
    }
    break;
  }
  co_await until_cancelled();
}

}  // namespace quarn
