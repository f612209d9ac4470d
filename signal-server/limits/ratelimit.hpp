#pragma once
// Per-network budgets of the public share and portal endpoints: six hourly request budgets and one
// daily byte budget for anonymous portal uploads, kept in one bounded in-memory table.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "signal-server/base/hub_config.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

// In the order of the start-up line.
enum class BudgetKind : std::uint8_t { PortalPackage, PortalMeta, ShareMeta, ShareDl, ShareZip, Logo, PortalUploadBytes };
inline constexpr std::size_t BUDGET_KIND_COUNT = 7;
inline constexpr std::size_t BUDGET_TABLE_CAP = 50000;
inline constexpr std::uint64_t BUDGET_PRUNE_EVERY = 4096;

// "portal_package", ..., "portal_upload_bytes".
std::string_view budget_name(BudgetKind kind);

// Indexed by BudgetKind; 0 switches a budget off.
using BudgetLimits = std::array<std::uint64_t, BUDGET_KIND_COUNT>;
BudgetLimits default_budget_limits();

// QUARN_RATE_<NAME> for each budget (QUARN_PORTAL_IP_DAILY_BYTES when QUARN_RATE_PORTAL_UPLOAD_BYTES
// is absent or blank): trimmed, one optional "+", an unsigned 64-bit decimal; anything else keeps
// the default without a word.
BudgetLimits read_budget_limits(const EnvLookup& env);

// "quarn-signal: public-endpoint IP budgets (per hour; *_bytes per day; 0 = off): portal_package=30 ...".
std::string budgets_line(const BudgetLimits& limits);

// A client's network: an IPv4 address, or the first 64 bits of an IPv6 one (IPv4-mapped addresses
// count as IPv4). Families never match each other.
struct RateKey {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const RateKey&, const RateKey&) = default;
};
RateKey rate_key(const IpAddr& client);

// The key of a public-endpoint charge. When the client address is itself one of the trusted
// proxies, the proxy forwards no client address and everyone shares one budget: that is logged as
// a warning, at most once a minute for the whole process.
RateKey public_rate_key(const HubConfig& config, const IpAddr& client);

// The once-a-minute gate of that warning; one process-wide instance serves public_rate_key.
class ProxyWarningGate {
 public:
  bool should_log(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct ChargeResult {
  bool limited = false;
  std::uint64_t retry_after = 0;  // seconds; only meaningful when limited
};

// Clock seam for tests; the defaults read the steady and the system clock.
struct BudgetClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
};

class BudgetTable {
 public:
  explicit BudgetTable(BudgetLimits limits, BudgetClock clock = {});
  BudgetTable(const BudgetTable&) = delete;
  BudgetTable& operator=(const BudgetTable&) = delete;

  // Only before the table is shared: a test's hub then runs its budgets on a hand-driven clock.
  void set_clock(BudgetClock clock) { clock_ = std::move(clock); }

  std::uint64_t limit(BudgetKind kind) const { return limits_[static_cast<std::size_t>(kind)]; }
  const BudgetLimits& limits() const { return limits_; }
  std::size_t size() const;
  std::uint64_t operations() const;

 private:
  friend ChargeResult charge_budget(BudgetTable& table, BudgetKind kind, const RateKey& key, std::uint64_t amount);

  using Clock = std::chrono::steady_clock;
  struct Key {
    BudgetKind kind;
    RateKey net;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    // Request meter.
    double tokens = 0;
    Clock::time_point last_refill{};
    // Byte meter.
    std::uint64_t day = 0;
    std::uint64_t used = 0;
  };
  // Most recently used first, so the entry to evict is at the back.
  using Lru = std::list<Entry>;

  ChargeResult charge(BudgetKind kind, const RateKey& key, std::uint64_t amount);
  void prune(Clock::time_point now, std::uint64_t today);
  double refilled(const Entry& e, Clock::time_point now) const;

  const BudgetLimits limits_;
  BudgetClock clock_;
  mutable std::mutex mutex_;
  Lru lru_;
  std::unordered_map<Key, Lru::iterator, KeyHash> index_;
  std::uint64_t operations_ = 0;
};

// Charges `amount` (1 for a request, the booked bytes for portal_upload_bytes) to the network's
// budget of that kind. A budget that is off costs nothing and never limits.
ChargeResult charge_budget(BudgetTable& table, BudgetKind kind, const RateKey& key, std::uint64_t amount);

}  // namespace quarn::hub
