#pragma once
// The process's asynchronous runtime: one multi-threaded io_context for tasks, and one pool of
// threads for blocking work (file I/O, hashing, coding, keychain calls) so that it never stalls the
// task threads.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quarn {

class BlockingPool;

// One per program: `workers` task threads (0: QUARN_WORKER_THREADS, else the hardware's count).
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0);
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  unsigned workers() const;

  // Blocks the calling thread until every task has finished or stop() was called.
  void join();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Task threads for a program that runs one transfer at a time: QUARN_WORKER_THREADS when set, else
// one. Its heavy work (reading, hashing, coding) runs on the blocking pool; more task threads only
// spread one connection's packets over more cores, and the hand-offs between them cost more than
// they give. A transfer over several connections (bonded subflows, TLS lanes) widens the runtime
// to the hardware's count up to CLIENT_TASK_THREADS with widen_task_threads.
inline constexpr unsigned CLIENT_TASK_THREADS = 4;
unsigned client_task_threads();

// Adds task threads to the runtime that runs `ex` until it has the hardware's count up to
// CLIENT_TASK_THREADS; nothing when QUARN_WORKER_THREADS is set, the runtime is stopping, or `ex`
// belongs to no Runtime. Safe from any thread.
void widen_task_threads(const boost::asio::any_io_executor& ex);

// The process-wide blocking pool (QUARN_BLOCKING_THREADS threads at most, default 32), created on
// first use.
BlockingPool& blocking_pool();

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor when it
// has finished. Fails (kind Other) with the description of the exception `work` ended with.
// `work` must own what it uses.
boost::asio::awaitable<Result<void>> run_blocking(std::function<void()> work);

// Blocking work that starts when it is made and is awaited later, so that it runs while its
// caller does something else: a reader fetching the next piece of a file while the one before is
// being sent. finished() is awaited at most once; a job dropped unawaited still runs to its end.
class BlockingJob {
 public:
  static std::shared_ptr<BlockingJob> start(std::function<void()> work);
  // Fails (kind Other) as run_blocking does.
  boost::asio::awaitable<Result<void>> finished();

 private:
  std::mutex mutex_;
  bool done_ = false;
  Result<void> outcome_;
  std::move_only_function<void(Result<void>)> waiter_;  // hands the outcome to the awaiting side
};

// What a caller names when blocking work left no result: the exception it ended with, else
// "no result".
inline std::string missing_result_text(const Result<void>& ran) { return ran ? "no result" : ran.error().message; }

// Runs a function returning Result<T> on the blocking pool and gives its result. Work that ended
// without one (an exception) fails with `kind` and "{what}: {missing_result_text}", so a caller
// names the failed step in its own words.
template <class F>
auto spawn_blocking(F f, std::string_view what, ErrorKind kind) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto out = std::make_shared<std::optional<R>>();
  // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
  std::function<void()> work = [out, f = std::move(f)]() mutable { out->emplace(f()); };
  const std::string step(what);
  auto ran = co_await run_blocking(std::move(work));
  if (!ran || !out->has_value()) co_return R(fail(kind, step + ": " + missing_result_text(ran)));
  co_return std::move(**out);
}
// The same, failing with "blocking task: ...".
template <class F>
auto spawn_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  auto op = spawn_blocking(std::move(f), "blocking task", ErrorKind::Other);
  co_return co_await std::move(op);
}

// A function returning Result<T> started on the blocking pool now, its result awaited later.
template <class R>
class BlockingTask {
 public:
  BlockingTask() = default;
  template <class F>
  explicit BlockingTask(F f) : out_(std::make_shared<std::optional<R>>()) {
    job_ = BlockingJob::start([out = out_, f = std::move(f)]() mutable { out->emplace(f()); });
  }
  bool started() const { return job_ != nullptr; }
  // Awaited once; the task is empty afterwards.
  boost::asio::awaitable<R> result() {
    auto job = std::move(job_);
    auto out = std::move(out_);
    auto ran = co_await job->finished();
    if (!ran || !out->has_value())
      co_return R(fail(ErrorKind::Other, "blocking task: " + missing_result_text(ran)));
    co_return std::move(**out);
  }

 private:
  std::shared_ptr<std::optional<R>> out_;
  std::shared_ptr<BlockingJob> job_;
};

}  // namespace quarn
