#pragma once
// Per-address bookkeeping of the TCP rendezvous relay: how many connection tasks each client
// address has alive, the address's byte bucket, and the pool of connection permits. Socket-free so
// that the limits can be driven directly with a hand-moved clock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

using RelayClock = std::function<std::chrono::steady_clock::time_point()>;

// One client address with at least one live relay task.
struct RelayAddrState {
  std::uint32_t active = 0;
  double tokens = 0;  // current byte allowance
  std::chrono::steady_clock::time_point last;  // last refill
};

// The address table. Its lock is only ever held for a few map operations, never across a wait.
class RelayAddrTable {
 public:
  // `rate` in bytes per second, 0 or less: no limit. An empty clock reads steady_clock.
  explicit RelayAddrTable(double rate, RelayClock clock = {});

  // Counts one more live task for `addr` (creating its entry) unless it already has `cap`.
  bool admit(const IpAddr& addr, std::uint32_t cap);
  // Counts one task less; the entry goes when its last task ends.
  void release(const IpAddr& addr);

  // One pass of the token bucket for `n` bytes: nothing when they were taken (or the address is
  // not limited), else how long to sleep before asking again. Nothing is taken before a sleep.
  std::optional<std::chrono::nanoseconds> take(const IpAddr& addr, std::size_t n);

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }
  std::optional<RelayAddrState> entry(const IpAddr& addr) const;
  std::size_t size() const;

 private:
  std::chrono::steady_clock::time_point now() const;

  mutable std::mutex mutex_;
  std::map<IpAddr, RelayAddrState> entries_;
  double rate_;
  double capacity_;
  RelayClock clock_;
};

// A fixed number of connection permits, only ever taken without waiting.
class RelayPermitPool {
 public:
  explicit RelayPermitPool(std::size_t permits) : free_(permits) {}
  bool try_acquire();
  void release() { free_.fetch_add(1, std::memory_order_release); }
  std::size_t available() const { return free_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> free_;
};

// What one connection task holds from admission to its end: its address's count and one permit.
class RelayConnGuard {
 public:
  RelayConnGuard(std::shared_ptr<RelayAddrTable> table, IpAddr addr, std::shared_ptr<RelayPermitPool> pool)
      : table_(std::move(table)), addr_(addr), pool_(std::move(pool)) {}
  RelayConnGuard(RelayConnGuard&& o) noexcept = default;
  RelayConnGuard& operator=(RelayConnGuard&&) = delete;
  RelayConnGuard(const RelayConnGuard&) = delete;
  RelayConnGuard& operator=(const RelayConnGuard&) = delete;
  ~RelayConnGuard() { release_relay_conn_guard(); }

  const IpAddr& addr() const { return addr_; }
  // Idempotent; also run by the destructor.
  void release_relay_conn_guard();

 private:
  std::shared_ptr<RelayAddrTable> table_;
  IpAddr addr_;
  std::shared_ptr<RelayPermitPool> pool_;
};

}  // namespace quarn::hub
