/*
 * Reads the processor time of a given or the calling thread from its POSIX CPU clock, in
 * nanoseconds.
 */
#include "platform/thread_cpu.hpp"

#include <pthread.h>
#include <time.h>

namespace quarn {
namespace {

std::optional<std::uint64_t> read_clock(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  // Seconds are widened to 64 bits before multiplying: 2 s and 5 ns give 2,000,000,005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::optional<std::uint64_t> thread_cpu_ns(std::thread::native_handle_type thread) {
  clockid_t clock{};
  if (::pthread_getcpuclockid(thread, &clock) != 0) return std::nullopt;
  return read_clock(clock);
}

std::optional<std::uint64_t> current_thread_cpu_ns() { return read_clock(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace quarn
