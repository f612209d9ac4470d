#pragma once
// What a receive does when the sender's side of the control stream breaks while a file arrives.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "transport/data_conn.hpp"

namespace quarn {

// The sender's side of the control stream as its reader reads it, telling its orderly end (a read
// that brings nothing) from a break: a failed read, such as a TLS stream cut off with the relay
// under it, which reads as an unexpected end too.
struct ControlEndSeen {
  DataRecvStream& inner;
  bool ended = false;
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) {
    auto reading = inner.read(buffer);
    auto n = co_await std::move(reading);
    if (n && *n == 0) ended = true;
    co_return n;
  }
};

// The control stream broke (not its orderly end) while a file arrives: the connection is closed at
// once, so the file's receiver stops and the reconnect begins. The sender is gone with its control
// stream (a relay that died under both), and a carrier such as the hub's TCP relay may have nothing
// else to fail on before the wait for data streams runs out.
void end_file_on_control_break(const DataConn& conn);

}  // namespace quarn
