/*
 * Queues a frame for whoever holds a given role's seat in a room, directly or through simulated
 * loss, duplication and delay. A plan is drawn first from the caller's generator state; it then
 * drops the frame, forwards its copies in the calling task, or hands them to a detached task that
 * waits on a timer. The room is looked up anew for each copy, so a delayed frame reaches the
 * seat's holder at that moment, or nobody.
 */
#include "signal-server/signalling/forward.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signal-server/state/hub_state.hpp"
#include "signal-server/signalling/room.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

asio::awaitable<void> forward_to_peer(HubState& hub, const std::string& code, Role role, OutFrame frame) {
  // Nothing suspends while this is held; a co_await added below could resume on another thread,
  // which must not unlock the mutex.
  std::lock_guard lock(hub.rooms.mutex);
  auto it = hub.rooms.rooms.find(code);
  if (it == hub.rooms.rooms.end()) co_return;
  const auto& seat = it->second->seat(role);
  if (!seat) co_return;
  (void)try_queue_frame(seat->queue, std::move(frame));
}

// Xorshift step: a nonzero state never reaches zero, but a zero state would stay zero for good.
std::uint64_t chaos_next(std::uint64_t& state) {
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53, so the result is
// at least 0 and below 1.
double chaos_sample(std::uint64_t& state) {
  return static_cast<double>(chaos_next(state) >> 11) * (1.0 / 9007199254740992.0);
}

ChaosPlan plan_chaos(const ChaosSettings& settings, std::uint64_t& state) {
  ChaosPlan plan;
  if (settings.loss > 0.0) {
    if (settings.loss >= 1.0 || settings.loss > chaos_sample(state)) {
      plan.drop = true;
      return plan;
    }
  }
  if (settings.dup >= 1.0)
    plan.copies = 2;
  else if (settings.dup > 0.0)
    plan.copies = settings.dup > chaos_sample(state) ? 2 : 1;
  if (settings.delay_ms != 0) {
    std::uint64_t jitter = 0;
    // A delay of 40 gives 40 to 45 ms, 8 gives 8 or 9; below 8 there is no jitter and no draw.
    if (settings.delay_ms >= 8) jitter = chaos_next(state) % (std::min<std::uint64_t>(settings.delay_ms / 8, 5) + 1);
    plan.delay_ms = settings.delay_ms + jitter;
  }
  return plan;
}

std::uint64_t next_chaos_seed() {
  static std::atomic<std::uint64_t> splitmix_state{0};
  std::uint64_t z = splitmix_state.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  // The low bit is forced on so the seed is never zero.
  return (z ^ (z >> 31)) | 1;
}

namespace {

asio::awaitable<void> forward_copies(HubState& hub, const std::string& code, Role role, const OutFrame& frame,
                                     unsigned copies) {
  for (unsigned i = 0; i < copies; ++i) {
    OutFrame copy = frame;
    co_await forward_to_peer(hub, code, role, std::move(copy));
  }
}

asio::awaitable<void> chaos_delayed_forward(std::shared_ptr<HubState> hub, std::string code, Role role,
                                            OutFrame frame, unsigned copies, std::uint64_t delay_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await forward_copies(*hub, code, role, frame, copies);
}

}  // namespace

asio::awaitable<void> chaos_forward(std::shared_ptr<HubState> hub, std::string code, Role role, OutFrame frame,
                                    ChaosSettings settings, std::uint64_t& state) {
  const auto plan = plan_chaos(settings, state);
  if (plan.drop) co_return;
  if (plan.delay_ms == 0) {
    co_await forward_copies(*hub, code, role, frame, plan.copies);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // The task owns all it needs, since it outlives this call.
  auto task = chaos_delayed_forward(std::move(hub), std::move(code), role, std::move(frame), plan.copies, plan.delay_ms);
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace quarn::hub
