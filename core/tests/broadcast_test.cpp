// The broadcast ring: every receiver gets what was sent after it subscribed, in order; one that
// falls behind resumes at the oldest kept item; waits end when the broadcast goes or they are
// cancelled, and senders on many threads never wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/broadcast.hpp"
#include "core/runtime.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

template <class T>
T run(Runtime& rt, asio::awaitable<T> op) {
  auto f = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

TEST(Broadcast, ReceiversGetWhatCameAfterTheySubscribedAndALaggardResumesAtTheOldestKept) {
  Broadcast<int> b(4);
  EXPECT_FALSE(b.send(0));  // nobody listens: reaches nobody
  auto early = b.subscribe();
  EXPECT_TRUE(b.send(1));
  auto late = b.subscribe();
  for (int i = 2; i <= 7; ++i) b.send(i);
  // `early` missed 1..3 (only 4..7 are kept); `late` missed 2 and 3.
  std::vector<int> e, l;
  while (auto v = early.try_next()) e.push_back(*v);
  while (auto v = late.try_next()) l.push_back(*v);
  EXPECT_EQ(e, (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(l, (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(early.skipped(), 3u);
  EXPECT_EQ(late.skipped(), 2u);
  EXPECT_EQ(b.receiver_count(), 2u);
  { auto gone = std::move(late); }
  EXPECT_EQ(b.receiver_count(), 1u);
}

TEST(Broadcast, WaitsEndWithTheItemTheBroadcastsEndOrTheirCancellation) {
  Runtime rt(2);
  auto b = std::make_unique<Broadcast<int>>(8);
  auto r = b->subscribe();
  auto waiting = asio::co_spawn(rt.executor(), r.next(), asio::use_future);
  b->send(42);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 42);

  // A cancelled wait takes nothing: the next item is still there for the next call.
  auto cancelled = [](Broadcast<int>::Receiver& r) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto raced = r.next() || t.async_wait(asio::use_awaitable);
    auto first = co_await std::move(raced);
    co_return first.index() == 1;
  };
  EXPECT_TRUE(run(rt, cancelled(r)));
  b->send(43);
  EXPECT_EQ(run(rt, r.next()), 43);

  auto ending = asio::co_spawn(rt.executor(), r.next(), asio::use_future);
  b.reset();
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ending.get(), std::nullopt);
}

// A receiver that takes a part of each item gets it in the same order and with the same cursor as
// one that copies the items, and no item is copied for it.
TEST(Broadcast, APartTakenFromEachItemCopiesNothingElseAndKeepsTheOrder) {
  struct Counted {
    int value = 0;
    std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
    Counted() = default;
    explicit Counted(int v) : value(v) {}
    Counted(const Counted& o) : value(o.value), copies(o.copies) { copies->fetch_add(1); }
    Counted& operator=(const Counted& o) {
      value = o.value;
      copies = o.copies;
      copies->fetch_add(1);
      return *this;
    }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&&) noexcept = default;
  };
  Runtime rt(2);
  Broadcast<Counted> b(4);
  auto r = b.subscribe();
  std::vector<std::shared_ptr<std::atomic<int>>> counters;
  for (int i = 1; i <= 6; ++i) {
    Counted c(i);
    counters.push_back(c.copies);
    b.send(std::move(c));
  }
  auto value_of = [](const Counted& c) { return c.value; };
  // Past the ring's end, as with next(): 1 and 2 are gone.
  EXPECT_EQ(run(rt, r.next_as(value_of)), 3);
  EXPECT_EQ(r.skipped(), 2u);
  EXPECT_EQ(run(rt, r.next())->value, 4);
  EXPECT_EQ(run(rt, r.next_as(value_of)), 5);
  EXPECT_EQ(run(rt, r.next_as(value_of)), 6);
  EXPECT_EQ(counters[2]->load(), 0);
  EXPECT_EQ(counters[3]->load(), 1) << "next() copies the item";
  EXPECT_EQ(counters[4]->load(), 0);
  EXPECT_EQ(counters[5]->load(), 0);
  // A wait for the next one ends with its part as soon as it is sent.
  auto waiting = asio::co_spawn(rt.executor(), r.next_as(value_of), asio::use_future);
  b.send(Counted(7));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 7);
}

TEST(Broadcast, ManySendersAndWaitingReceiversLoseNothingWithinTheRing) {
  constexpr int SENDERS = 4, PER_SENDER = 2000, RECEIVERS = 4;
  Runtime rt(4);
  Broadcast<int> b(SENDERS * PER_SENDER);  // room for everything: nobody may skip
  std::vector<Broadcast<int>::Receiver> receivers;
  for (int i = 0; i < RECEIVERS; ++i) receivers.push_back(b.subscribe());
  auto drain = [](Broadcast<int>::Receiver& r, int n) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (static_cast<int>(got.size()) < n) {
      auto v = co_await r.next();
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  };
  std::vector<std::future<std::vector<int>>> drained;
  for (auto& r : receivers) drained.push_back(asio::co_spawn(rt.executor(), drain(r, SENDERS * PER_SENDER), asio::use_future));
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < PER_SENDER; ++i) b.send(s * PER_SENDER + i);
    });
  for (auto& t : senders) t.join();
  std::vector<int> first;
  for (auto& f : drained) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto got = f.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(SENDERS * PER_SENDER));
    // Every receiver sees the one order the sends were made in.
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  }
  for (int s = 0; s < SENDERS; ++s) {
    int last = -1;
    for (int v : first)
      if (v / PER_SENDER == s) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
}

}  // namespace
}  // namespace quarn
