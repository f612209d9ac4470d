// One copy direction of a paired relay and the per-address byte budget it draws on.
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "signal-server/signalling/detail/relay_tcp.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
// Errors come back as values here, so a cancelled or broken read, write or wait reaches the checks
// below as an error code instead of an exception.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Reads are never longer than this, which the bucket's minimum size relies on.
constexpr std::size_t RELAY_CHUNK = 16384;

// Gives false when the wait was cut short by cancellation, which is how a throttled direction
// learns that it has to stop.
awaitable<bool> timer_sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(as_result);
  co_return !ec;
}

}  // namespace

awaitable<bool> relay_tcp_throttle(RelayAddrTable& table, IpAddr addr, std::size_t n, const RelaySleeper& sleep) {
  // A nap reserves nothing: other connections of the same address may spend the refilled tokens
  // first, so the bucket is asked again after each one.
  while (auto wait = table.take(addr, n)) {
    auto nap = sleep ? sleep(*wait) : timer_sleep(*wait);
    if (!co_await std::move(nap)) co_return false;
  }
  co_return true;
}

awaitable<Result<void>> relay_tcp_pipe(tcp::socket& writer, tcp::socket& reader, RelayShared& shared,
                                       IpAddr reader_addr, IpAddr writer_addr) {
  std::vector<std::uint8_t> buf(RELAY_CHUNK);
  for (;;) {
    auto [rec, n] = co_await reader.async_read_some(asio::buffer(buf), as_result);
    // End of input closes only the sending half of the writer and counts as success, so the
    // opposite direction can go on until its own end.
    if (rec == asio::error::eof) {
      boost::system::error_code sec;
      writer.shutdown(tcp::socket::shutdown_send, sec);
      if (sec) co_return fail(ErrorKind::Io, "relay: shutdown: " + sec.message());
      co_return Result<void>{};
    }
    if (rec) co_return fail(ErrorKind::Io, "relay: read: " + rec.message());
    // The bytes are paid for before they are passed on and before the next read, so a client over
    // its budget is held back by its own full socket buffers.
    auto charge_reader = relay_tcp_throttle(*shared.addrs, reader_addr, n, shared.sleeper);
    if (!co_await std::move(charge_reader)) co_return fail(ErrorKind::Io, "relay: stopped");
    // When both clients share one address, the chunk is charged once, not twice.
    if (writer_addr != reader_addr) {
      auto charge_writer = relay_tcp_throttle(*shared.addrs, writer_addr, n, shared.sleeper);
      if (!co_await std::move(charge_writer)) co_return fail(ErrorKind::Io, "relay: stopped");
    }
    auto [wec, written] = co_await asio::async_write(writer, asio::buffer(buf.data(), n), as_result);
    if (wec) co_return fail(ErrorKind::Io, "relay: write: " + wec.message());
    if (written == 0) co_return fail(ErrorKind::Io, "relay: write accepted nothing");
  }
}

}  // namespace quarn::hub
