#pragma once
// The send pacer: one token bucket per transfer, kept in the transfer's progress meter, that every
// sender of the transfer asks before it puts a batch of bytes on the wire. The bucket holds at most
// one second of traffic (or the current batch when that is larger); a limit of 0 turns it off.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "agent/report/progress.hpp"

namespace quarn {

// Time for the pacer; tests install a virtual one.
class PaceClock {
 public:
  virtual ~PaceClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) = 0;
};
// The monotonic clock and the runtime's timers.
PaceClock& system_pace_clock();

// Sets the limit in bytes per second with a full bucket; 0 turns pacing off.
void set_pace_rate(ProgressMeter& meter, std::uint64_t limit, std::chrono::steady_clock::time_point now);
void set_pace_rate(ProgressMeter& meter, std::uint64_t limit);

// One pass of the bucket at `now`: takes n bytes and gives zero, or gives how long to sleep before
// trying again (nothing is reserved meanwhile).
std::chrono::nanoseconds pace_step(ProgressMeter& meter, std::uint64_t n, std::chrono::steady_clock::time_point now);

// Takes n bytes at `now` whether or not the bucket holds them, and gives how long the caller waits
// before sending them (zero when it held them). A bucket left in debt makes every later caller wait
// for that debt as well: callers pass in the order they asked, so none waits behind others that
// asked after it (a retry of pace_step can lose every round to a caller that asks again at once).
std::chrono::nanoseconds pace_reserve(ProgressMeter& meter, std::uint64_t n, std::chrono::steady_clock::time_point now);

// Bytes promised to callers still waiting at `now`, beyond what the bucket has earned by then
// (zero when it holds bytes, or pacing is off). The bucket is left as it was.
std::uint64_t pace_owed(ProgressMeter& meter, std::chrono::steady_clock::time_point now);

// Returns when n bytes may be sent, after the bytes of every earlier caller. Never fails.
boost::asio::awaitable<void> pace(ProgressMeter& meter, std::uint64_t n, PaceClock& clock = system_pace_clock());

}  // namespace quarn
