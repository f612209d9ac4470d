#pragma once
// The process's clocks and sleeping, behind one replaceable object so that rules measured in
// seconds or days (lock staleness, salt age) can be tested without waiting.

#include <chrono>
#include <cstdint>

namespace quarn {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::chrono::steady_clock::time_point mono_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The clock in use: the system's unless a test installed another.
Clock& app_clock();

// Installs `c` as the process's clock (nullptr restores the system clock). `c` must outlive its use.
void set_app_clock(Clock* c);

// Whether the system clock is in use (no test clock installed).
bool app_clock_is_system();

// Whole seconds since the Unix epoch on the app clock, 0 when the clock is earlier.
std::uint64_t unix_now_seconds();

}  // namespace quarn
