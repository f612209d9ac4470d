// The session registry: a replaced task is aborted wherever it waits, and each call stores its own
// part of the entry without touching the others.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/doorbell.hpp"
#include "core/runtime.hpp"
#include "webd/state/session_registry.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;

// Runs a coroutine on the runtime and blocks the test thread for its result; an exception thrown
// inside `op` comes out of get().
template <class T>
T run(Runtime& rt, asio::awaitable<T> op) {
  auto f = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

using quarn::testing::eventually;

// Both tasks wait on one bell, so only an abort can end either of them. The record goes in before
// the first task and the meter between the two, so a call that overwrote the whole entry would
// lose one of them.
TEST(SessionRegistry, AReplacedTaskIsAbortedAndThePartsAreKeptApart) {
  Runtime rt(2);
  const AppState state = make_app_state({});
  auto bell = std::make_shared<Doorbell>();  // never rung: the tasks wait until stopped
  auto waits = [](std::shared_ptr<Doorbell> b) -> asio::awaitable<void> { co_await b->wait(); };

  auto first = SessionTask::spawn(rt.executor(), waits(bell));
  auto second = SessionTask::spawn(rt.executor(), waits(bell));
  auto record = std::make_shared<SessionRecord>();
  auto meter = std::make_shared<ProgressMeter>();
  run(rt, register_session(state, "s", record));
  run(rt, register_session_task(state, "s", first));
  run(rt, register_progress_meter(state, "s", meter));
  run(rt, register_session_task(state, "s", second));
  // abort() only posts to the task's strand, so the end is polled for, not expected at once.
  EXPECT_TRUE(eventually([&] { return first->finished(); }));
  // Shows that the abort hit the replaced task alone.
  EXPECT_FALSE(second->finished());

  EXPECT_EQ(run(rt, find_session_entry(state, "s")), record);
  EXPECT_EQ(run(rt, find_session_entry(state, "other")), nullptr);
  const auto entry = run(rt, session_entry(state, "s"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->task, second);
  EXPECT_EQ(entry->meter, meter);
  // Nothing else would end this task, as the bell stays silent.
  second->abort();
  EXPECT_TRUE(eventually([&] { return second->finished(); }));
}

}  // namespace
}  // namespace quarn::webd
