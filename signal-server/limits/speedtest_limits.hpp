#pragma once
// Speed-test admission shared by the HTTP, raw TLS and QUIC planes: at most 40 open streams per
// client address and a daily byte budget per address, both directions and all planes together.
// Keys are whole addresses as the callers pass them (IPv4-mapped IPv6 already turned into IPv4).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

inline constexpr std::uint32_t SPEEDTEST_STREAMS_PER_ADDR = 40;
inline constexpr std::uint64_t SPEEDTEST_DEFAULT_DAILY_BYTES = std::uint64_t{1} << 36;
// Above this many entries a charge sweeps the entries of other days.
inline constexpr std::size_t SPEEDTEST_USAGE_SWEEP_AT = 4096;

inline constexpr std::string_view SPEEDTEST_TOO_MANY = "too many speedtest streams from this address";
inline constexpr std::string_view SPEEDTEST_BUDGET_SPENT = "speedtest daily budget spent";

struct DayUsage {
  std::uint64_t day = 0;  // whole days since 1970-01-01 UTC
  std::uint64_t used = 0;
};

// The service's time limits; tests shorten them before the limits are shared.
struct SpeedtestTimings {
  std::chrono::milliseconds second{1000};          // one second of a requested duration
  std::chrono::milliseconds header_limit{15000};   // request header, PROXY line, TLS handshake
  std::chrono::milliseconds write_grace{10000};    // how long past its deadline a write may take
  std::chrono::milliseconds up_grace{5000};        // an upload's reading ends at D plus this
  std::chrono::milliseconds report_every{100};     // upload progress reports, at most this often
  std::chrono::milliseconds http_up_limit{25000};  // the HTTP upload's reading time
};

struct SpeedtestLimits {
  SpeedtestTimings timings;
  std::mutex slots_mutex;
  std::map<IpAddr, std::uint32_t> slots;  // an entry only while the address has an open stream
  std::mutex usage_mutex;
  std::map<IpAddr, DayUsage> usage;
  // Tests set a budget here before the limits are shared; otherwise the process-wide one applies.
  std::optional<std::uint64_t> budget_override;
};

// One admitted stream; dropping it gives the slot back.
class SpeedtestSlot {
 public:
  SpeedtestSlot(std::shared_ptr<SpeedtestLimits> limits, IpAddr addr) : limits_(std::move(limits)), addr_(addr) {}
  SpeedtestSlot(SpeedtestSlot&& other) noexcept = default;
  SpeedtestSlot& operator=(SpeedtestSlot&& other) noexcept;
  SpeedtestSlot(const SpeedtestSlot&) = delete;
  SpeedtestSlot& operator=(const SpeedtestSlot&) = delete;
  ~SpeedtestSlot() { release_speedtest_slot(); }

 private:
  void release_speedtest_slot();
  std::shared_ptr<SpeedtestLimits> limits_;
  IpAddr addr_;
};

// A slot, or nothing when the address already holds 40 open streams.
std::optional<SpeedtestSlot> acquire_speedtest_slot(const std::shared_ptr<SpeedtestLimits>& limits, const IpAddr& addr);

// Records `bytes` against the address's usage of the current UTC day (on the process clock) and
// answers whether the usage is still within the budget. A charge of 0 is the pre-check.
bool charge_speedtest_budget(SpeedtestLimits& limits, const IpAddr& addr, std::uint64_t bytes);

// The budget of QUARN_SPEEDTEST_DAILY_BYTES, read on first use and then fixed.
std::uint64_t speedtest_daily_budget();
// Trimmed, an optional "+", decimal digits within 64 bits, not 0; anything else gives 2^36.
std::uint64_t parse_speedtest_daily_budget(std::optional<std::string_view> text);
// Whole days since the epoch; 0 before it.
std::uint64_t speedtest_day(std::chrono::system_clock::time_point t);

}  // namespace quarn::hub
