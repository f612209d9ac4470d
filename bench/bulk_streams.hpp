#pragma once
// Bulk-transfer pieces the carrier benchmarks share: a writer of a byte count, a reader that
// counts what arrives, and a wait until the count reaches a total.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/data_conn.hpp"

namespace quarn::bench {

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Writes `bytes` bytes in 1 MiB calls, then finishes the stream; a failed write ends it early.
inline boost::asio::awaitable<void> write_bytes(DataStream& out, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(1 << 20, 0x5a);
  while (bytes > 0) {
    const std::size_t want = std::min<std::uint64_t>(bytes, buf.size());
    auto n = co_await out.write({buf.data(), want});
    if (!n) co_return;
    bytes -= *n;
  }
  (void)co_await out.finish();
}

// Adds every byte read to `got` until the stream ends or fails.
inline boost::asio::awaitable<void> count_bytes(DataRecvStream& in, ByteCounter got) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) co_return;
    got->fetch_add(*n);
  }
}

// Opens a unidirectional stream on `conn` and writes `bytes` bytes on it.
template <class Conn>
boost::asio::awaitable<void> send_uni_stream(std::shared_ptr<Conn> conn, std::uint64_t bytes) {
  auto s = co_await conn->open_uni();
  if (s) co_await write_bytes(**s, bytes);
}

// Accepts the peer's next unidirectional stream on `conn` and counts what arrives on it.
template <class Conn>
boost::asio::awaitable<void> receive_uni_stream(std::shared_ptr<Conn> conn, ByteCounter got) {
  auto s = co_await conn->accept_uni();
  if (s) co_await count_bytes(**s, got);
}

// Polls every 2 ms until `got` reaches `total`.
inline boost::asio::awaitable<void> wait_for_bytes(ByteCounter got, std::uint64_t total) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (got->load() < total) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace quarn::bench
