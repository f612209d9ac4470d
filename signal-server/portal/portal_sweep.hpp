#pragma once
// The retention sweeper: a background task that, every ten minutes, lets idle multipart uploads
// expire, reclaims the bookings and staging of uploads an earlier run of the hub left, closes portal packages whose grant ran out, removes package records that never received a
// file and emptied folders of abandoned ones, forgets old client addresses, and purges expired sends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "signal-server/cloud/cloud_config.hpp"

namespace quarn::hub {

inline constexpr std::chrono::seconds RETENTION_PERIOD{600};
inline constexpr std::string_view ABANDONED_ERROR = "no activity for 24 hours";
inline constexpr std::int64_t SWEEP_BATCH = 200;
inline constexpr std::int64_t CLIENT_IP_KEEP_SECS = 2'592'000;
inline constexpr std::int64_t PURGED_SEND_KEEP_SECS = 25'200;

// One pass; every failure inside is logged or counted as nothing, so the next pass comes whatever
// happened. The time is the portal clock.
boost::asio::awaitable<void> cloud_sweep(std::shared_ptr<const CloudConfig> config);

// When passes are due: a steady clock and a wait for a point of it, so a test can drive the
// schedule without waiting.
struct RetentionSchedule {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::chrono::seconds period = RETENTION_PERIOD;
  std::function<TimePoint()> now;
  // Returns at once for a point already past.
  std::function<boost::asio::awaitable<void>(TimePoint)> wait_until;
  // The real clock and timers of the executor the task runs on.
  static RetentionSchedule steady(std::chrono::seconds period = RETENTION_PERIOD);
};

// Runs `pass` one period after the start and then on every period of that schedule, never two at
// once; ticks that fell due during a long pass are taken at once, one pass after another. Never
// returns.
boost::asio::awaitable<void> run_retention_timer(RetentionSchedule schedule,
                                                 std::function<boost::asio::awaitable<void>()> pass);

// Spawns the sweeper of `config` on `executor` for the life of the process.
void start_retention_sweeper(boost::asio::any_io_executor executor, std::shared_ptr<const CloudConfig> config,
                             std::chrono::seconds period = RETENTION_PERIOD);

}  // namespace quarn::hub
