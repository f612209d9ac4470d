// The wake-up primitives under many threads at once: the packet socket's pumps (their bells and the
// link's queue) rung, cancelled and dropped from several threads, and queue waits raced against
// timers and other queues and cancelled from another strand. Each round must end with every task
// finished and every object released; a lost wake-up shows as a task that never ends, a double or
// late completion as a sanitizer report.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/on_strand.hpp"
#include "core/runtime.hpp"
#include "nat/socket.hpp"
#include "nat/tests/link_support.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::crossed_links;
using testing::Datagram;
using testing::eventually;
using testing::gone;

constexpr int ROUNDS = 1000;

// Spins until `go`: the threads of a round start together.
void wait_for(const std::atomic<bool>& go) {
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
}

TEST(WakeupStress, PacketSocketsRungCancelledAndDroppedFromManyThreads) {
  Runtime rt(8);
  std::mt19937 rng(20261219);
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    auto [a, b] = crossed_links();
    a->batches = round % 2 == 0;
    std::weak_ptr<testing::ScriptedLink> watch_a = a, watch_b = b;
    auto sa = PacketSocket::create(rt.executor(), a);
    auto sb = PacketSocket::create(rt.executor(), b);
    const int drop_after = static_cast<int>(rng() % 48);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Each sender rings its socket's send bell, and through the crossed link the other's queue.
    // The first one drops its socket part-way, so both stop bells ring while datagrams fly.
    threads.emplace_back([&go, s = sa, drop_after]() mutable {
      wait_for(go);
      for (int i = 0; i < 64; ++i) {
        if (i == drop_after) s.reset();
        if (s) (void)s->try_send(Datagram{static_cast<std::uint8_t>(i)});
      }
    });
    threads.emplace_back([&go, s = sb]() {
      wait_for(go);
      for (int i = 0; i < 64; ++i) (void)s->try_send(Datagram{static_cast<std::uint8_t>(i), 1});
    });
    // Datagrams straight into a's link queue, waking its receive pump in the middle of its race.
    threads.emplace_back([&go, in = a->in]() {
      wait_for(go);
      for (int i = 0; i < 64; ++i) in->push(testing::LinkItem(Datagram{7}));
    });
    // A reader that arms and cancels its readable wait while datagrams arrive.
    threads.emplace_back([&go, s = sb]() {
      wait_for(go);
      std::vector<std::uint8_t> buf(64);
      for (int i = 0; i < 64; ++i) {
        s->on_readable([](bool) {});
        if (i % 3 == 0) s->cancel_readable_wait();
        (void)s->poll_recv(buf);
      }
    });
    sa.reset();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    sb.reset();
    a.reset();
    b.reset();
    // Both sockets are gone: their pumps end and let go of the links.
    ASSERT_TRUE(gone(watch_a));
    ASSERT_TRUE(gone(watch_b));
  }
}

using Queue = detail::AsyncQueue<int>;

struct Tally {
  std::atomic<int> taken{0};
  std::atomic<int> ended{0};
};

// Takes items until the queue ends: each wait raced against a poke from another queue and a short
// timer, on a strand of its own, as the sessions' waits are.
asio::awaitable<void> consume(std::shared_ptr<Queue> items, std::shared_ptr<Queue> pokes, std::chrono::microseconds tick,
                              std::shared_ptr<Tally> tally) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    while (auto v = items->try_pop()) tally->taken.fetch_add(1, std::memory_order_relaxed);
    if (items->finished()) break;
    while (pokes->try_pop()) {
    }
    timer.expires_after(tick);
    auto arrived = items->wait();
    auto poked = pokes->wait();
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = on_strand(std::move(arrived) || std::move(poked) || std::move(expired));
    co_await std::move(raced);
  }
}

// The consumer on a strand of its own, aborted from the awaiting strand when `abort` is pushed to.
asio::awaitable<void> consume_or_abort(std::shared_ptr<Queue> items, std::shared_ptr<Queue> pokes,
                                       std::shared_ptr<Queue> abort, std::chrono::microseconds tick,
                                       std::shared_ptr<Tally> tally) {
  auto ex = co_await asio::this_coro::executor;
  auto work = consume(items, pokes, tick, tally);
  auto driven = on_strand(asio::make_strand(ex), std::move(work));
  auto aborted = abort->wait();
  auto raced = on_strand(std::move(driven) || std::move(aborted));
  co_await std::move(raced);
  tally->ended.fetch_add(1, std::memory_order_relaxed);
}

TEST(WakeupStress, QueueWaitsRacedAndCancelledAcrossStrandsFromManyThreads) {
  Runtime rt(8);
  std::mt19937 rng(20261220);
  constexpr int TASKS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    auto tally = std::make_shared<Tally>();
    std::vector<std::shared_ptr<Queue>> items, pokes, aborts;
    std::vector<std::weak_ptr<Queue>> watched;
    for (int t = 0; t < TASKS; ++t) {
      items.push_back(Queue::create());
      pokes.push_back(Queue::create());
      aborts.push_back(Queue::create());
      watched.insert(watched.end(), {items.back(), pokes.back(), aborts.back()});
      const std::chrono::microseconds tick(rng() % 300);
      asio::co_spawn(rt.executor(), consume_or_abort(items[t], pokes[t], aborts[t], tick, tally), asio::detached);
    }
    const int abort_at = static_cast<int>(rng() % 96);
    const int abort_task = static_cast<int>(rng() % TASKS);
    std::atomic<bool> go{false};
    std::atomic<int> pushed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([&, p] {
        wait_for(go);
        for (int i = 0; i < 96; ++i) {
          const int t = (i + p) % TASKS;
          if (items[t]->push(i)) pushed.fetch_add(1, std::memory_order_relaxed);
          (void)pokes[(t + 1) % TASKS]->push(i);
          if (p == 0 && i == abort_at) (void)aborts[abort_task]->push(1);
        }
      });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    for (auto& q : items) q->close_producers();
    // Every task ends exactly once: by draining its closed queue or by its abort.
    ASSERT_TRUE(eventually([&] { return tally->ended.load() == TASKS; }));
    items.clear();
    pokes.clear();
    aborts.clear();
    for (auto& w : watched) ASSERT_TRUE(gone(w));
    // An aborted task may leave items behind; the others took all of theirs.
    EXPECT_LE(tally->taken.load(), pushed.load());
  }
}

}  // namespace
}  // namespace quarn
