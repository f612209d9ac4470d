/*
 * Hands out time and sleep through one process-wide pointer, where null stands for the built-in
 * system clock. unix_now_seconds() asks app_clock() as well, so an installed clock moves it too.
 */
#include "core/clock.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace quarn {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& app_clock() {
  // Pairs with the release store in set_app_clock(): a thread that sees the new pointer also sees
  // the object as it was set up before.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_system_clock;
}

bool app_clock_is_system() { return g_clock.load(std::memory_order_acquire) == nullptr; }

void set_app_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

std::uint64_t unix_now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(app_clock().wall_now().time_since_epoch()).count();
  // A negative count would become a huge unsigned number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace quarn
