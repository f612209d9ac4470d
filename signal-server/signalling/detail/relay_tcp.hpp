#pragma once
// Inside the TCP rendezvous relay: the shared waiting table and the relay's tasks. Only the relay
// and its tests include this (it brings Asio in).

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "signal-server/signalling/relay_tcp.hpp"

namespace quarn::hub {

using RelayKey = std::array<std::uint8_t, 32>;

// Sleeps for the throttle; false when the sleep was cancelled. Tests pass one that moves their clock.
using RelaySleeper = std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)>;

struct RelayHeader {
  std::uint8_t role = 0;
  RelayKey key{};
};

// "QRNR", version 1, role 0 or 1, then the key; anything else is refused.
std::optional<RelayHeader> parse_relay_header(std::span<const std::uint8_t, RELAY_HEADER_SIZE> bytes);

// One parked client. Firing the hand-over signal cancels its parking timer on the parked task's
// own executor; the stream then belongs to whoever took the waiter out of its queue.
struct RelayWaiter {
  std::uint64_t id = 0;
  boost::asio::ip::tcp::socket stream;
  std::shared_ptr<boost::asio::steady_timer> hand_over;
  IpAddr addr;
};

struct RelayKeySlot {
  std::array<std::deque<RelayWaiter>, 2> queues;  // by role, oldest first
};

struct RelayShared {
  explicit RelayShared(RelayOptions opts, RelaySleeper sleep = {});

  RelayOptions options;
  // The critical sections never suspend, so waiting for this lock is a matter of a few map
  // operations; no socket I/O or wait happens under it.
  std::mutex waiting_mutex;
  std::map<RelayKey, RelayKeySlot> waiting;
  std::shared_ptr<RelayAddrTable> addrs;
  std::shared_ptr<RelayPermitPool> pool;
  RelaySleeper sleeper;

  // Read-outs for tests.
  std::size_t waiting_keys();
  std::size_t waiting_count(const RelayKey& key, int role);
};

// The accept loop; ends (closing the listener) only after the configured run of failed accepts.
boost::asio::awaitable<void> relay_tcp_serve(ListenSocket listener, std::shared_ptr<RelayShared> shared);

// One admitted connection: header, pairing or parking, then piping in the later client's task.
boost::asio::awaitable<void> relay_tcp_handle(boost::asio::ip::tcp::socket stream, IpAddr addr,
                                              std::shared_ptr<RelayShared> shared, RelayConnGuard guard);

// Copies `reader` to `writer` until end of stream (then shuts the writer's sending side) or the
// first error, charging every chunk to the reader's address and, when different, the writer's.
boost::asio::awaitable<Result<void>> relay_tcp_pipe(boost::asio::ip::tcp::socket& writer,
                                                    boost::asio::ip::tcp::socket& reader, RelayShared& shared,
                                                    IpAddr reader_addr, IpAddr writer_addr);

// Waits until the address's bucket holds `n` bytes and takes them; at once when the rate is off or
// the address has no entry. False when a sleep was cancelled.
boost::asio::awaitable<bool> relay_tcp_throttle(RelayAddrTable& table, IpAddr addr, std::size_t n,
                                                const RelaySleeper& sleep);

}  // namespace quarn::hub
