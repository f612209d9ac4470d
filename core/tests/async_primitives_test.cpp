// Many threads ringing, waiting, cancelling and destroying the owner at once. Every wait must end
// exactly once (a second completion or a touch of freed state is a sanitizer report), none may
// throw, and no wake-up may be lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/change_signal.hpp"
#include "core/async/doorbell.hpp"
#include "core/async/event_channel.hpp"
#include "core/async/queue.hpp"
#include "core/async/stop_flag.hpp"
#include "core/on_strand.hpp"
#include "core/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Rounds of each stress test; every round races the primitive's whole life again.
constexpr int STRESS_ROUNDS = 1000;
constexpr int THREADS = 4;
constexpr int WAITERS = 8;

// A guard against a hang, not a measure of speed; it only yields between looks.
template <class Done>
bool eventually(Done done) {
  return quarn::testing::eventually(done, std::chrono::seconds(60), std::chrono::milliseconds(0));
}

// How the waits of a round ended.
struct Outcomes {
  std::atomic<int> started{0}, woken{0}, ended{0}, threw{0};
  int finished() const { return woken + ended + threw; }
  bool all_finished() const { return finished() == started; }
};

// The wait runs in a task of its own on `strand`, which keeps running after a cancellation (so an
// early cancellation leaves the wait to the owner's end rather than throwing in Asio's own check).
// The returned signal cancels it; emit it on the same strand only.
std::shared_ptr<asio::cancellation_signal> spawn_wait(const Strand& strand, asio::awaitable<bool> wait, Outcomes& out) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  ++out.started;
  auto task = [](asio::awaitable<bool> w) -> asio::awaitable<bool> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(w);
  };
  asio::co_spawn(strand, task(std::move(wait)),
                 asio::bind_cancellation_slot(signal->slot(), [signal, &out](std::exception_ptr e, bool r) {
                   if (e) ++out.threw;
                   else if (r) ++out.woken;
                   else ++out.ended;
                 }));
  return signal;
}

void cancel_on(const Strand& strand, std::shared_ptr<asio::cancellation_signal> signal) {
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
}

// Runs `body(i)` on THREADS threads at once and joins them.
template <class Body>
void on_threads(Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) threads.emplace_back([&body, i] { body(i); });
  for (auto& t : threads) t.join();
}

class AsyncPrimitivesStress : public ::testing::Test {
 protected:
  Runtime rt{THREADS};
  Strand strand(int i) { return strands_[static_cast<std::size_t>(i) % strands_.size()]; }
  void SetUp() override {
    for (int i = 0; i < WAITERS; ++i) strands_.push_back(asio::make_strand(rt.executor()));
  }

 private:
  std::vector<Strand> strands_;
};

TEST_F(AsyncPrimitivesStress, DoorbellLosesNoRingAcrossThreads) {
  constexpr int RINGS = 64;
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    auto bell = std::make_shared<Doorbell>();
    std::atomic<int> published{0};
    std::atomic<bool> seen_all{false};
    // The consumer looks after every wake-up; a lost ring would leave it asleep with work published.
    auto consumer = [](std::shared_ptr<Doorbell> bell, std::atomic<int>& published,
                       std::atomic<bool>& seen_all) -> asio::awaitable<void> {
      while (published.load() < THREADS * RINGS) {
        auto rung = bell->wait();
        if (!co_await std::move(rung)) co_return;
      }
      seen_all = true;
    };
    asio::co_spawn(strand(round), consumer(bell, published, seen_all), asio::detached);
    on_threads([&](int) {
      for (int i = 0; i < RINGS; ++i) {
        ++published;
        bell->ring();
      }
    });
    ASSERT_TRUE(eventually([&] { return seen_all.load(); })) << "round " << round;
  }
}

TEST_F(AsyncPrimitivesStress, DoorbellWaitsEndOnceWhenRungCancelledOrDestroyed) {
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    Outcomes out;
    auto bell = std::make_unique<Doorbell>();
    std::vector<std::pair<Strand, std::shared_ptr<asio::cancellation_signal>>> waits;
    for (int i = 0; i < WAITERS; ++i) waits.emplace_back(strand(i), spawn_wait(strand(i), bell->wait(), out));
    constexpr int RINGS = WAITERS / 2;  // by each even thread
    on_threads([&](int t) {
      if (t % 2 == 0) {
        for (int i = 0; i < RINGS; ++i) bell->ring();
      } else {
        for (std::size_t i = static_cast<std::size_t>(t); i < waits.size(); i += THREADS)
          cancel_on(waits[i].first, waits[i].second);
      }
    });
    // Waits still starting, and cancellations still on their way, meet the bell's end.
    for (int i = 0; i < WAITERS; ++i) waits.emplace_back(strand(i), spawn_wait(strand(i), bell->wait(), out));
    for (auto& [s, signal] : waits) cancel_on(s, signal);
    bell.reset();
    ASSERT_TRUE(eventually([&] { return out.all_finished(); })) << "round " << round;
    EXPECT_EQ(out.threw, 0);
    EXPECT_LE(out.woken, THREADS / 2 * RINGS);  // one wait per ring at most
  }
}

TEST_F(AsyncPrimitivesStress, DoorbellRacedAgainstATimerNeverThrows) {
  using namespace asio::experimental::awaitable_operators;
  auto bell = std::make_shared<Doorbell>();
  std::atomic<int> threw{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread ringer([&] {
    while (!stop) bell->ring();
  });
  for (int i = 0; i < WAITERS; ++i) {
    auto racer = [](std::shared_ptr<Doorbell> bell) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int round = 0; round < STRESS_ROUNDS; ++round) {
        timer.expires_after(std::chrono::microseconds(round % 3));
        auto rung = bell->wait();
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto race = on_strand(std::move(rung) || std::move(tick));
        co_await std::move(race);
      }
    };
    asio::co_spawn(rt.executor(), racer(bell), [&](std::exception_ptr e) {
      if (e) ++threw;
      ++done;
    });
  }
  const bool finished = eventually([&] { return done.load() == WAITERS; });
  stop = true;
  ringer.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(threw, 0);
}

TEST_F(AsyncPrimitivesStress, AsyncMutexExcludesAndHandsOverAcrossThreads) {
  constexpr int TURNS = 8;
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    AsyncMutex mutex;
    std::atomic<int> inside{0}, most{0}, done{0};
    for (int i = 0; i < WAITERS; ++i) {
      auto turns = [](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& most) -> asio::awaitable<void> {
        for (int t = 0; t < TURNS; ++t) {
          auto locking = mutex.lock();
          auto guard = co_await std::move(locking);
          if (!guard) co_return;
          const int now = ++inside;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          // Suspended while holding it: the lock belongs to the task, not the thread.
          auto ex = co_await asio::this_coro::executor;
          auto yield = asio::post(ex, asio::use_awaitable);
          co_await std::move(yield);
          --inside;
        }
      };
      asio::co_spawn(rt.executor(), turns(mutex, inside, most), [&](std::exception_ptr) { ++done; });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == WAITERS; })) << "round " << round;
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(mutex.try_lock());
  }
}

TEST_F(AsyncPrimitivesStress, AsyncMutexWaitsEndOnceWhenCancelledOrDestroyed) {
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    Outcomes out;
    auto mutex = std::make_unique<AsyncMutex>();
    auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(mutex->try_lock());
    ASSERT_TRUE(**held);
    // Each wait that gets the lock hands it on at once; the last guard outlives the mutex.
    std::vector<std::pair<Strand, std::shared_ptr<asio::cancellation_signal>>> waits;
    auto lock_and_release = [](asio::awaitable<AsyncMutex::Guard> locking) -> asio::awaitable<bool> {
      auto guard = co_await std::move(locking);
      co_return static_cast<bool>(guard);
    };
    for (int i = 0; i < WAITERS; ++i)
      waits.emplace_back(strand(i), spawn_wait(strand(i), lock_and_release(mutex->lock()), out));
    on_threads([&](int t) {
      if (t == 0) {
        held->reset();  // hands the lock down the queue
        return;
      }
      for (std::size_t i = static_cast<std::size_t>(t); i < waits.size(); i += THREADS)
        cancel_on(waits[i].first, waits[i].second);
    });
    for (int i = 0; i < WAITERS; ++i)
      waits.emplace_back(strand(i), spawn_wait(strand(i), lock_and_release(mutex->lock()), out));
    auto last = std::make_shared<AsyncMutex::Guard>(mutex->try_lock());
    for (auto& [s, signal] : waits) cancel_on(s, signal);
    mutex.reset();
    ASSERT_TRUE(eventually([&] { return out.all_finished(); })) << "round " << round;
    last.reset();  // after its mutex is gone
    EXPECT_EQ(out.threw, 0);
  }
}

TEST_F(AsyncPrimitivesStress, StopFlagWakesEveryWaiterOnceFromAnyThread) {
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    Outcomes out;
    auto flag = std::make_shared<StopFlag>();
    std::vector<std::pair<Strand, std::shared_ptr<asio::cancellation_signal>>> waits;
    for (int i = 0; i < WAITERS; ++i) waits.emplace_back(strand(i), spawn_wait(strand(i), flag->wait(), out));
    std::atomic<int> raised{0};
    on_threads([&](int t) {
      if (t == THREADS - 1) {
        cancel_on(waits[0].first, waits[0].second);
        return;
      }
      flag->set();
      ++raised;
    });
    ASSERT_TRUE(flag->is_set());
    EXPECT_EQ(flag->changed().value(), 1u);  // raised by several threads, bumped once
    // A wait on a raised flag ends at once.
    for (int i = 0; i < WAITERS; ++i) spawn_wait(strand(i), flag->wait(), out);
    ASSERT_TRUE(eventually([&] { return out.all_finished(); })) << "round " << round;
    EXPECT_EQ(out.threw, 0);
    EXPECT_GE(out.woken, 2 * WAITERS - 1);
  }
}

TEST_F(AsyncPrimitivesStress, StopFlagWaitsEndOnceWhenCancelledOrDestroyed) {
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    Outcomes out;
    auto flag = std::make_unique<StopFlag>();
    std::vector<std::pair<Strand, std::shared_ptr<asio::cancellation_signal>>> waits;
    for (int i = 0; i < 2 * WAITERS; ++i) waits.emplace_back(strand(i), spawn_wait(strand(i), flag->wait(), out));
    on_threads([&](int t) {
      for (std::size_t i = static_cast<std::size_t>(t); i < waits.size(); i += 2 * THREADS)
        cancel_on(waits[i].first, waits[i].second);
    });
    flag.reset();  // the waits not cancelled end with it, while cancellations may still arrive
    ASSERT_TRUE(eventually([&] { return out.all_finished(); })) << "round " << round;
    EXPECT_EQ(out.threw, 0);
    EXPECT_EQ(out.woken, 0);
  }
}

TEST_F(AsyncPrimitivesStress, ChangeSignalWaitersSeeEveryBumpedValueReached) {
  constexpr int BUMPS = 32;
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    auto signal = std::make_shared<ChangeSignal>();
    std::atomic<int> reached{0};
    for (int i = 0; i < WAITERS; ++i) {
      auto follow = [](std::shared_ptr<ChangeSignal> signal, std::atomic<int>& reached) -> asio::awaitable<void> {
        for (std::uint64_t seen = 0; (seen = signal->value()) < THREADS * BUMPS;) {
          auto changed = signal->async_wait_change(seen);
          if (!co_await std::move(changed)) co_return;
        }
        ++reached;
      };
      asio::co_spawn(strand(i), follow(signal, reached), asio::detached);
    }
    on_threads([&](int) {
      for (int b = 0; b < BUMPS; ++b) signal->bump();
    });
    ASSERT_TRUE(eventually([&] { return reached.load() == WAITERS; })) << "round " << round;
  }
}

TEST_F(AsyncPrimitivesStress, ChangeSignalWaitsEndOnceWhenBumpedCancelledOrDestroyed) {
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    Outcomes out;
    auto signal = std::make_unique<ChangeSignal>();
    std::atomic<int> called{0};
    auto sub = signal->subscribe([&called](std::uint64_t) { ++called; });
    std::vector<std::pair<Strand, std::shared_ptr<asio::cancellation_signal>>> waits;
    for (int i = 0; i < WAITERS; ++i) waits.emplace_back(strand(i), spawn_wait(strand(i), signal->async_wait_change(0), out));
    on_threads([&](int t) {
      if (t == 0) {
        signal->bump();
        return;
      }
      for (std::size_t i = static_cast<std::size_t>(t); i < waits.size(); i += THREADS)
        cancel_on(waits[i].first, waits[i].second);
    });
    const std::uint64_t now = signal->value();
    for (int i = 0; i < WAITERS; ++i)
      waits.emplace_back(strand(i), spawn_wait(strand(i), signal->async_wait_change(now), out));
    for (auto& [s, c] : waits) cancel_on(s, c);
    signal.reset();
    sub.reset();  // the subscription outlives its signal
    ASSERT_TRUE(eventually([&] { return out.all_finished(); })) << "round " << round;
    EXPECT_EQ(out.threw, 0);
    EXPECT_EQ(called, 1);
    EXPECT_LE(out.woken, WAITERS);
  }
}

TEST_F(AsyncPrimitivesStress, EventChannelDeliversEveryEventOnceInEachProducersOrder) {
  constexpr int EVENTS = 64;
  struct Event {
    int producer = 0;
    int seq = 0;
  };
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    auto channel = std::make_shared<EventChannel<Event>>();
    std::atomic<bool> in_order{true}, seen_all{false};
    auto consumer = [](std::shared_ptr<EventChannel<Event>> channel, std::atomic<bool>& in_order,
                       std::atomic<bool>& seen_all) -> asio::awaitable<void> {
      std::vector<int> next(THREADS, 0);
      for (int taken = 0; taken < THREADS * EVENTS; ++taken) {
        auto waiting = channel->next();
        auto e = co_await std::move(waiting);
        if (!e) co_return;
        if (e->seq != next[static_cast<std::size_t>(e->producer)]++) in_order = false;
      }
      seen_all = true;
    };
    asio::co_spawn(strand(round), consumer(channel, in_order, seen_all), asio::detached);
    auto tx = channel->sender();
    on_threads([&](int t) {
      for (int i = 0; i < EVENTS; ++i) EXPECT_TRUE(tx.push(Event{t, i}));
    });
    ASSERT_TRUE(eventually([&] { return seen_all.load(); })) << "round " << round;
    EXPECT_TRUE(in_order) << "round " << round;
  }
}

TEST_F(AsyncPrimitivesStress, EventChannelWaitsEndOnceWhenPushedCancelledOrDestroyed) {
  for (int round = 0; round < STRESS_ROUNDS; ++round) {
    Outcomes out;
    auto channel = std::make_unique<EventChannel<std::shared_ptr<int>>>();
    auto tx = channel->sender();
    auto event = std::make_shared<int>(round);
    auto took = [](asio::awaitable<std::optional<std::shared_ptr<int>>> next) -> asio::awaitable<bool> {
      auto e = co_await std::move(next);
      co_return e.has_value();
    };
    std::vector<std::pair<Strand, std::shared_ptr<asio::cancellation_signal>>> waits;
    for (int i = 0; i < WAITERS; ++i) waits.emplace_back(strand(i), spawn_wait(strand(i), took(channel->next()), out));
    constexpr int PUSHES = WAITERS / 2;  // by each even thread
    on_threads([&](int t) {
      if (t % 2 == 0) {
        for (int i = 0; i < PUSHES; ++i) tx.push(event);
      } else {
        for (std::size_t i = static_cast<std::size_t>(t); i < waits.size(); i += THREADS)
          cancel_on(waits[i].first, waits[i].second);
      }
    });
    for (int i = 0; i < WAITERS; ++i) waits.emplace_back(strand(i), spawn_wait(strand(i), took(channel->next()), out));
    for (auto& [s, signal] : waits) cancel_on(s, signal);
    channel.reset();
    ASSERT_TRUE(eventually([&] { return out.all_finished(); })) << "round " << round;
    EXPECT_EQ(out.threw, 0);
    EXPECT_LE(out.woken, THREADS / 2 * PUSHES);  // one wait per event at most
    // The gone channel refuses events and holds none of those it had queued.
    EXPECT_FALSE(tx.push(event));
    EXPECT_EQ(event.use_count(), 1) << "round " << round;
  }
}

// The context going away takes its waits with it, as it does Asio's own pending operations: a task
// that owns the bell it waits on is freed (no cycle left), and a bell that outlives the context
// rings nobody's freed executor.
TEST(AsyncPrimitivesContext, WaitsEndWithTheirContextWhetherTheirOwnerGoesOrStays) {
  struct Owner {
    Doorbell bell;
    StopFlag stop;
    AsyncMutex mutex;
    std::shared_ptr<detail::AsyncQueue<int>> queue = detail::AsyncQueue<int>::create();
    std::atomic<bool>* freed;
    ~Owner() { *freed = true; }
  };
  std::atomic<bool> freed{false};
  auto outliving = std::make_shared<Owner>();
  std::atomic<bool> outliving_freed{false};
  outliving->freed = &outliving_freed;
  auto held = outliving->mutex.try_lock();
  {
    asio::io_context ctx;
    auto owned = std::make_shared<Owner>();
    owned->freed = &freed;
    // One task waits on a bell its own frame keeps alive; two wait on an owner that stays.
    auto waits_own = [](std::shared_ptr<Owner> self) -> asio::awaitable<void> {
      auto rung = self->bell.wait();
      co_await std::move(rung);
    };
    auto waits_other = [](std::shared_ptr<Owner> other) -> asio::awaitable<void> {
      auto stopped = other->stop.wait();
      co_await std::move(stopped);
      auto rung = other->bell.wait();
      co_await std::move(rung);
    };
    auto locks = [](std::shared_ptr<Owner> other) -> asio::awaitable<void> {
      auto locking = other->mutex.lock();
      co_await std::move(locking);
    };
    // A queue's consumer, on its own queue and on one that stays.
    auto takes = [](std::shared_ptr<Owner> self) -> asio::awaitable<void> {
      auto next = self->queue->wait();
      co_await std::move(next);
    };
    asio::co_spawn(ctx, takes(owned), asio::detached);
    asio::co_spawn(ctx, waits_own(std::move(owned)), asio::detached);
    asio::co_spawn(ctx, waits_other(outliving), asio::detached);
    asio::co_spawn(ctx, takes(outliving), asio::detached);
    asio::co_spawn(asio::make_strand(ctx), locks(outliving), asio::detached);
    ctx.poll();
  }
  EXPECT_TRUE(freed);
  outliving->bell.ring();
  outliving->stop.set();
  EXPECT_TRUE(outliving->queue->push(1));
  held.unlock();
  EXPECT_TRUE(outliving->mutex.try_lock());
  outliving.reset();
  EXPECT_TRUE(outliving_freed);
}

// A queue's consumer may wait from one context and later from another: the first context's end
// takes nothing from a wait on the second, which still completes when an item comes.
TEST(AsyncPrimitivesContext, AQueueWaitOnAnotherContextOutlivesTheContextThatEnds) {
  auto queue = detail::AsyncQueue<int>::create();
  asio::io_context stays;
  bool woken = false;
  auto takes = [](std::shared_ptr<detail::AsyncQueue<int>> q, bool* done) -> asio::awaitable<void> {
    auto next = q->wait();
    co_await std::move(next);
    if (done) *done = true;
  };
  {
    asio::io_context ends;
    // Woken once on the context that ends, so the queue is listed there too.
    asio::co_spawn(ends, takes(queue, nullptr), asio::detached);
    ends.poll();
    ASSERT_TRUE(queue->push(1));
    ends.restart();  // a poll that ran out of work stopped the context
    ends.poll();
    ASSERT_EQ(queue->try_pop(), 1);
    asio::co_spawn(stays, takes(queue, &woken), asio::detached);
    stays.poll();
  }
  EXPECT_FALSE(woken);
  ASSERT_TRUE(queue->push(2));
  stays.restart();
  stays.poll();
  EXPECT_TRUE(woken);
  EXPECT_EQ(queue->try_pop(), 2);
}

}  // namespace
}  // namespace quarn
