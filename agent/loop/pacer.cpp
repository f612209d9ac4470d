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

std::chrono::nanoseconds pace_step(ProgressMeter& meter, std::uint64_t n, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(meter.limit_mutex);
  BandwidthLimit& b = meter.limit;
  if (!b.last_refill || !(b.rate > 0)) return std::chrono::nanoseconds::zero();
  const auto elapsed = now > *b.last_refill ? now - *b.last_refill : std::chrono::steady_clock::duration::zero();
  const double want = static_cast<double>(n);
  const double capacity = std::max(b.rate, want);
  b.tokens = std::min(b.tokens + std::chrono::duration<double>(elapsed).count() * b.rate, capacity);
  b.last_refill = now;
  if (b.tokens >= want) {
    b.tokens -= want;
    return std::chrono::nanoseconds::zero();
  }
  const double secs = (want - b.tokens) / b.rate;
  // At least a nanosecond, so a caller short by a rounding error still sleeps before retrying.
  return std::chrono::nanoseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(secs * 1e9))));
}

boost::asio::awaitable<void> pace(ProgressMeter& meter, std::uint64_t n, PaceClock& clock) {
  for (;;) {
    const auto wait = pace_step(meter, n, clock.now());
    if (wait == std::chrono::nanoseconds::zero()) co_return;
    co_await clock.sleep(wait);
  }
}

}  // namespace quarn
