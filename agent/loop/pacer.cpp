#include "agent/loop/pacer.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {
namespace {

class SystemPaceClock final : public PaceClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
};

}  // namespace

PaceClock& system_pace_clock() {
  static SystemPaceClock clock;
  return clock;
}

void set_pace_rate(ProgressMeter& meter, std::uint64_t limit, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(meter.limit_mutex);
  if (limit == 0) {
    meter.limit = BandwidthLimit{};
    return;
  }
  meter.limit.rate = static_cast<double>(limit);
  meter.limit.tokens = static_cast<double>(limit);
  meter.limit.last_refill = now;
}

void set_pace_rate(ProgressMeter& meter, std::uint64_t limit) {
  set_pace_rate(meter, limit, std::chrono::steady_clock::now());
}

namespace {

// Adds what the time since the last refill brought, up to the bucket's capacity for an n-byte
// batch; false when pacing is off. The caller holds the limit's mutex.
bool refill(BandwidthLimit& b, std::uint64_t n, std::chrono::steady_clock::time_point now) {
  if (!b.last_refill || !(b.rate > 0)) return false;
  const auto elapsed = now > *b.last_refill ? now - *b.last_refill : std::chrono::steady_clock::duration::zero();
  const double capacity = std::max(b.rate, static_cast<double>(n));
  b.tokens = std::min(b.tokens + std::chrono::duration<double>(elapsed).count() * b.rate, capacity);
  b.last_refill = now;
  return true;
}

// The time `bytes` take at the limit's rate; at least a nanosecond, so a caller short by a
// rounding error still sleeps before retrying.
std::chrono::nanoseconds time_for(const BandwidthLimit& b, double bytes) {
  return std::chrono::nanoseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(bytes / b.rate * 1e9))));
}

}  // namespace

std::chrono::nanoseconds pace_step(ProgressMeter& meter, std::uint64_t n, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(meter.limit_mutex);
  BandwidthLimit& b = meter.limit;
  if (!refill(b, n, now)) return std::chrono::nanoseconds::zero();
  const double want = static_cast<double>(n);
  if (b.tokens >= want) {
    b.tokens -= want;
    return std::chrono::nanoseconds::zero();
  }
  return time_for(b, want - b.tokens);
}

std::chrono::nanoseconds pace_reserve(ProgressMeter& meter, std::uint64_t n, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(meter.limit_mutex);
  BandwidthLimit& b = meter.limit;
  if (!refill(b, n, now)) return std::chrono::nanoseconds::zero();
  const double want = static_cast<double>(n);
  const double short_by = want - b.tokens;
  // Taken now even when that leaves the bucket in debt: a later caller waits for these bytes too,
  // so callers pass in the order they asked.
  b.tokens -= want;
  if (!(short_by > 0)) return std::chrono::nanoseconds::zero();
  return time_for(b, short_by);
}

std::uint64_t pace_owed(ProgressMeter& meter, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(meter.limit_mutex);
  BandwidthLimit b = meter.limit;
  if (!refill(b, 0, now) || !(b.tokens < 0)) return 0;
  return static_cast<std::uint64_t>(std::ceil(-b.tokens));
}

boost::asio::awaitable<void> pace(ProgressMeter& meter, std::uint64_t n, PaceClock& clock) {
  const auto wait = pace_reserve(meter, n, clock.now());
  if (wait > std::chrono::nanoseconds::zero()) co_await clock.sleep(wait);
}

}  // namespace quarn
