#pragma once
// The throttle on room joins: each client address may change room code at a steady rate once a
// burst is spent. Joining again with the last allowed code is always free. The table is bounded:
// an address whose allowance has refilled answers like a new one and is dropped, and past the
// bound the address that joined least recently makes room.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <array>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

inline constexpr double JOIN_ALLOWANCE_CAP = 120.0;
inline constexpr double JOIN_REFILL_PER_SEC = 5.0;
// At most this many addresses are held, in JOIN_SHARDS parts of equal size with a lock each.
inline constexpr std::size_t JOIN_TABLE_MAX = 65536;
inline constexpr std::size_t JOIN_SHARDS = 16;

// SipHash-1-3 with both keys zero over the code's bytes and one 0xFF byte: the same in every
// process and run, so only this fingerprint of a code is ever kept.
std::uint64_t code_fingerprint(std::string_view code);
// SipHash-1-3 of `bytes` under the keys k0, k1.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

struct JoinEntry {
  double allowance = JOIN_ALLOWANCE_CAP;
  std::uint64_t last_code = 0;  // fingerprint of the latest allowed code
  std::chrono::steady_clock::time_point last_update{};
};

struct IpAddrHash {
  std::size_t operator()(const IpAddr& a) const noexcept;
};

class JoinThrottle {
 public:
  // `clock` (the app clock when null) must outlive the throttle.
  explicit JoinThrottle(Clock* clock = nullptr) : clock_(clock ? clock : &app_clock()) {}
  JoinThrottle(const JoinThrottle&) = delete;
  JoinThrottle& operator=(const JoinThrottle&) = delete;

  // True when the join may go ahead. The address is the whole client address (not a prefix).
  bool check_rate_limit(const IpAddr& client, std::string_view code);

  // Joins refused so far; only grows.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // For tests and the statistics: the entry count, and one address's entry as last stored.
  std::size_t size() const;
  std::optional<JoinEntry> entry(const IpAddr& client) const;

 private:
  struct Held {
    IpAddr addr;
    JoinEntry entry;
  };
  // Entries from the least to the most recently joined, and the index into them.
  struct Shard {
    mutable std::mutex mutex;
    std::list<Held> order;
    std::unordered_map<IpAddr, std::list<Held>::iterator, IpAddrHash> index;
  };
  Shard& shard_of(const IpAddr& client);
  const Shard& shard_of(const IpAddr& client) const;

  Clock* clock_;
  std::array<Shard, JOIN_SHARDS> shards_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace quarn::hub
