// The signalling client's writer: one task per connection sends what the handles queue, with pings
// in between, and closes the connection when the queue ends.

#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "signal/detail/client_names.hpp"
#include "signal/detail/ws_connection.hpp"

namespace quarn {

namespace {

struct Ticker {
  explicit Ticker(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// Puts a ping into the writer's queue at every period, so pings fall between messages, never
// inside one. Missed ticks come one after another.
asio::awaitable<void> ping_ticker(std::shared_ptr<Ticker> ticker, std::weak_ptr<OutQueue> out,
                                  std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    ticker->timer.expires_at(next);
    co_await ticker->timer.async_wait(tuple_awaitable);
    if (ticker->stopped) co_return;
    auto queue = out.lock();
    if (!queue || !queue->push_internal(OutMessage{OutMessage::Kind::Ping, {}})) co_return;
    next += period;
  }
}

template <class Ws>
asio::awaitable<void> signal_writer_task(std::shared_ptr<Connection<Ws>> conn, std::shared_ptr<OutQueue> out,
                                         std::chrono::milliseconds ping_period) {
  auto& ws = *conn->ws;
  auto ticker = std::make_shared<Ticker>(co_await asio::this_coro::executor);
  auto ping = ping_ticker(ticker, out, ping_period);
  spawn_detached(co_await asio::this_coro::executor, std::move(ping));
  for (;;) {
    if (auto m = out->try_pop()) {
      error_code ec;
      if (m->kind == OutMessage::Kind::Ping) {
        std::tie(ec) = co_await ws.async_ping(websocket::ping_data{}, tuple_awaitable);
      } else {
        ws.binary(m->kind == OutMessage::Kind::Binary);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(m->data), tuple_awaitable);
      }
      if (ec) break;
      continue;
    }
    if (out->finished()) break;
    auto wait = out->wait();
    co_await std::move(wait);
  }
  // Later sends fail from here on; what is still queued is dropped.
  out->close_consumer();
  ticker->stopped = true;
  ticker->timer.cancel();
  co_await ws.async_close(websocket::close_reason{}, tuple_awaitable);
  // The closing handshake is over (or could not happen): the socket goes, which also ends a reader
  // still waiting on it.
  beast::get_lowest_layer(ws).close();
}

}  // namespace

namespace detail {

std::shared_ptr<OutQueue> start_writer(SignalStream& stream, std::chrono::milliseconds ping_period) {
  auto out = OutQueue::create();
  auto& impl = stream.impl();
  std::visit(
      [&](auto& conn) { spawn_detached(impl.strand, signal_writer_task(conn, out, ping_period)); }, impl.conn);
  return out;
}

}  // namespace detail

}  // namespace quarn
