/*
 * Two per-address tables in one shared SpeedtestLimits, each under its own mutex, decide
 * admission: the open streams, and the bytes used on the current day. Acquiring counts a stream up
 * and returns a move-only slot whose release counts it down again. Charging adds bytes to the
 * address's day and compares the new total with the budget. The two paths never hold both locks at
 * once.
 */
#include "signal-server/limits/speedtest_limits.hpp"

#include <cstdlib>
#include <limits>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace quarn::hub {

SpeedtestSlot& SpeedtestSlot::operator=(SpeedtestSlot&& other) noexcept {
  if (this != &other) {
    release_speedtest_slot();
    limits_ = std::move(other.limits_);
    addr_ = other.addr_;
  }
  return *this;
}

void SpeedtestSlot::release_speedtest_slot() {
  if (!limits_) return;
  {
    std::lock_guard lock(limits_->slots_mutex);
    auto it = limits_->slots.find(addr_);
    if (it != limits_->slots.end()) {
      if (it->second <= 1) {
        limits_->slots.erase(it);
      } else {
        --it->second;
      }
    }
  }
  // Reset after the lock's scope has ended: this may be the last reference, and the mutex is
  // destroyed with the object.
  limits_.reset();
}

std::optional<SpeedtestSlot> acquire_speedtest_slot(const std::shared_ptr<SpeedtestLimits>& limits,
                                                    const IpAddr& addr) {
  std::lock_guard lock(limits->slots_mutex);
  auto& count = limits->slots[addr];
  // A new entry starts at 0 and passes, so a refusal leaves no empty entry behind.
  if (count >= SPEEDTEST_STREAMS_PER_ADDR) return std::nullopt;
  ++count;
  // The optional takes this slot over while the lock is held; the emptied temporary returns early
  // from its release and does not lock the mutex again.
  return SpeedtestSlot(limits, addr);
}

std::uint64_t speedtest_day(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs < 0) return 0;
  return static_cast<std::uint64_t>(secs) / 86400;
}

std::uint64_t parse_speedtest_daily_budget(std::optional<std::string_view> text) {
  if (!text) return SPEEDTEST_DEFAULT_DAILY_BYTES;
  std::string_view t = trim_white_space(*text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return SPEEDTEST_DEFAULT_DAILY_BYTES;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return SPEEDTEST_DEFAULT_DAILY_BYTES;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: at 1844674407370955161 a digit 5 still fits and gives
    // the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return SPEEDTEST_DEFAULT_DAILY_BYTES;
    value = value * 10 + digit;
  }
  return value == 0 ? SPEEDTEST_DEFAULT_DAILY_BYTES : value;
}

std::uint64_t speedtest_daily_budget() {
  static const std::uint64_t budget = [] {
    return parse_speedtest_daily_budget(env_value("QUARN_SPEEDTEST_DAILY_BYTES"));
  }();
  return budget;
}

bool charge_speedtest_budget(SpeedtestLimits& limits, const IpAddr& addr, std::uint64_t bytes) {
  const std::uint64_t today = speedtest_day(app_clock().wall_now());
  const std::uint64_t budget = limits.budget_override ? *limits.budget_override : speedtest_daily_budget();
  std::lock_guard lock(limits.usage_mutex);
  if (limits.usage.size() > SPEEDTEST_USAGE_SWEEP_AT) {
    std::erase_if(limits.usage, [today](const auto& entry) { return entry.second.day != today; });
  }
  auto [it, inserted] = limits.usage.try_emplace(addr, DayUsage{today, 0});
  DayUsage& u = it->second;
  if (u.day != today) u = DayUsage{today, 0};
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - u.used;
  // Saturates, since a wrapped sum would look like little usage. A charge that goes over is still
  // recorded: with a budget of 100 and 90 used, charging 20 stores 110, and a later charge of 0
  // answers false too.
  u.used = bytes > room ? std::numeric_limits<std::uint64_t>::max() : u.used + bytes;
  return u.used <= budget;
}

}  // namespace quarn::hub
