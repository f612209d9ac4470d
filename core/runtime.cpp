#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/env.hpp"
#include "core/loop_threads.hpp"
#include "core/one_thread_executor.hpp"
#include "platform/thread_cpu.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

// Blocking jobs that have not yet handed their result back; a runtime being destroyed waits for them
// so that no job posts into a context that no longer exists.
std::atomic<int> g_blocking_in_flight{0};

unsigned env_count(const char* name, unsigned fallback) {
  if (const auto value = env_value(name)) {
    const char* v = value->c_str();
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
  return fallback;
}

void add_cpu_time(std::thread& thread, std::vector<LoopThreadCpu>& out) {
  if (!thread.joinable()) return;
  if (auto ns = thread_cpu_ns(thread.native_handle()))
    out.push_back({std::hash<std::thread::id>{}(thread.get_id()), *ns});
}

}  // namespace

// An io_context whose services can be shut down before it is destroyed. The runtime's contexts (its
// own and each pinned thread's) hold each other's I/O objects in their handlers, so every one of
// them is shut down, its pending handlers destroyed, while all of them are still whole.
class EndingContext final : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

// A handler destroyed as one context shuts down may hand work to another that has already been
// shut down (a job's cancel posted to its pinned thread, holding the runtime's timers): each round
// destroys what the round before handed on, while every context's services still exist.
constexpr int SHUTDOWN_ROUNDS = 8;

// The runtime's pinned threads: each runs a context of its own.
class PinnedLanes {
 public:
  ~PinnedLanes() { join_all(); }

  // A lane's executor, or nothing once the runtime is ending.
  std::optional<asio::any_io_executor> pick(unsigned most) {
    std::lock_guard lock(mu_);
    if (ended_) return std::nullopt;
    if (lanes_.size() < most) {
      auto lane = std::make_unique<Lane>();
      Lane& l = *lane;
      l.thread = std::thread([&l] { l.io.run(); });
      lanes_.push_back(std::move(lane));
      return l.io.get_executor();
    }
    return lanes_[next_++ % lanes_.size()]->io.get_executor();
  }
  void stop_all() {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (auto& l : lanes_) l->io.stop();
  }
  // Lets each lane run out of work, then joins it; no lane is added afterwards.
  void join_all() {
    std::vector<Lane*> lanes;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      for (auto& l : lanes_) {
        l->guard.reset();
        lanes.push_back(l.get());
      }
    }
    for (Lane* l : lanes)
      if (l->thread.joinable()) l->thread.join();
  }
  void cpu_times(std::vector<LoopThreadCpu>& out) {
    std::lock_guard lock(mu_);
    for (auto& l : lanes_) add_cpu_time(l->thread, out);
  }
  // Destroys what the lanes still hold. Their threads have been joined.
  void shut_down() {
    for (auto& l : lanes_) l->io.shutdown();
  }

 private:
  struct Lane {
    EndingContext io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// The runtime's threads, reachable from any of its executors as a service of its io_context, so a
// component that only holds an executor can widen the runtime or take a pinned thread.
class TaskThreads final : public asio::execution_context::service {
 public:
  using key_type = TaskThreads;
  static inline asio::execution_context::id id;

  // Without an io_context (a context that is no Runtime's) it never adds a thread.
  explicit TaskThreads(asio::execution_context& owner, asio::io_context* io = nullptr, PinnedLanes* lanes = nullptr)
      : asio::execution_context::service(owner), io_(io), lanes_(lanes) {}

  PinnedLanes* lanes() const { return lanes_; }

  void add_until(unsigned count) {
    std::lock_guard lock(mu_);
    while (io_ != nullptr && !stopping_ && threads_.size() < count) threads_.emplace_back([this] { io_->run(); });
  }
  // Joins every thread, those added while joining included; no thread is added afterwards.
  void join_all() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) {
          stopping_ = true;
          return;
        }
        batch.swap(threads_);
        joined_ += batch.size();
      }
      for (auto& t : batch)
        if (t.joinable()) t.join();
    }
  }
  unsigned started() {
    std::lock_guard lock(mu_);
    return static_cast<unsigned>(threads_.size() + joined_);
  }
  void cpu_times(std::vector<LoopThreadCpu>& out) {
    {
      std::lock_guard lock(mu_);
      for (auto& t : threads_) add_cpu_time(t, out);
    }
    if (lanes_ != nullptr) lanes_->cpu_times(out);
  }

 private:
  void shutdown() override {}

  asio::io_context* io_;
  PinnedLanes* lanes_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::size_t joined_ = 0;
  bool stopping_ = false;
};

struct Runtime::Impl {
  PinnedLanes lanes;  // outlives the context below: its handlers may hold the lanes' sockets
  EndingContext io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  TaskThreads& threads = asio::make_service<TaskThreads>(io, &io, &lanes);
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = env_count("QUARN_WORKER_THREADS", std::max(1u, std::thread::hardware_concurrency()));
  impl_->threads.add_until(workers);
}

Runtime::~Runtime() {
  stop();
  join();
  impl_->lanes.shut_down();
  // A job still running is given a moment to hand back; past that the process is ending anyway.
  for (int i = 0; i < 500 && g_blocking_in_flight.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int round = 0; round < SHUTDOWN_ROUNDS; ++round) {
    impl_->io.shutdown();
    impl_->lanes.shut_down();
  }
}

unsigned client_task_threads() { return env_count("QUARN_WORKER_THREADS", 1); }

void widen_task_threads(const asio::any_io_executor& ex) {
  if (env_value("QUARN_WORKER_THREADS") || !ex) return;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<TaskThreads>(ctx)) return;
  asio::use_service<TaskThreads>(ctx).add_until(
      std::clamp(std::thread::hardware_concurrency(), 1u, CLIENT_TASK_THREADS));
}

asio::any_io_executor one_thread_executor(const asio::any_io_executor& ex) {
  if (!ex) return ex;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<TaskThreads>(ctx)) return ex;
  TaskThreads& threads = asio::use_service<TaskThreads>(ctx);
  if (threads.lanes() == nullptr || threads.started() <= 1) return ex;
  auto lane = threads.lanes()->pick(std::clamp(std::thread::hardware_concurrency(), 1u, CLIENT_TASK_THREADS));
  return lane ? *lane : ex;
}

std::vector<LoopThreadCpu> loop_thread_cpu(const asio::any_io_executor& ex) {
  std::vector<LoopThreadCpu> out;
  if (!ex) return out;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<TaskThreads>(ctx)) return out;
  asio::use_service<TaskThreads>(ctx).cpu_times(out);
  return out;
}

asio::io_context& Runtime::context() { return impl_->io; }
asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
unsigned Runtime::workers() const { return impl_->threads.started(); }

void Runtime::join() {
  impl_->guard.reset();
  impl_->threads.join_all();
  impl_->lanes.join_all();
}

void Runtime::stop() {
  impl_->io.stop();
  impl_->lanes.stop_all();
}

BlockingPool& blocking_pool() {
  // Never destroyed: blocking jobs may still be running when the process exits, and joining them
  // from a static destructor would race with library teardown (OpenSSL frees its per-thread state).
  static BlockingPool* pool = new BlockingPool(env_count("QUARN_BLOCKING_THREADS", 32));
  return *pool;
}

namespace {

// Runs blocking work, its exception as an error value, and releases what it captured before the
// outcome is handed back.
Result<void> run_then_release(std::function<void()>& work) {
  Result<void> outcome;
  try {
    work();
  } catch (const std::exception& e) {
    outcome = fail(ErrorKind::Other, e.what());
  } catch (...) {
    outcome = fail(ErrorKind::Other, "task ended with an unknown exception");
  }
  work = nullptr;
  return outcome;
}

}  // namespace

asio::awaitable<Result<void>> run_blocking(std::function<void()> work) {
  auto job = BlockingJob::start(std::move(work));
  co_return co_await job->finished();
}

std::shared_ptr<BlockingJob> BlockingJob::start(std::function<void()> work) {
  auto job = std::make_shared<BlockingJob>();
  g_blocking_in_flight.fetch_add(1);
  blocking_pool().post([job, work = std::move(work)]() mutable {
    Result<void> outcome = run_then_release(work);
    std::move_only_function<void(Result<void>)> waiter;
    {
      std::lock_guard lock(job->mutex_);
      job->done_ = true;
      if (job->waiter_) waiter = std::move(job->waiter_);
      else job->outcome_ = std::move(outcome);
    }
    if (waiter) waiter(std::move(outcome));
    g_blocking_in_flight.fetch_sub(1);
  });
  return job;
}

asio::awaitable<Result<void>> BlockingJob::finished() {
  const auto ex = co_await asio::this_coro::executor;
  auto start = [this, ex](auto handler) {
    // The guard keeps the caller's context running until the outcome has been handed back; it
    // travels with the outcome so that it is released on the caller's side, never after that side
    // is gone.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler, ex));
    auto hand_back = [handler = std::move(handler), guard = std::move(guard)](Result<void> outcome) mutable {
      auto target = guard.get_executor();
      asio::post(target, [handler = std::move(handler), outcome = std::move(outcome), guard = std::move(guard)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    };
    std::unique_lock lock(mutex_);
    if (!done_) {
      waiter_ = std::move(hand_back);
      return;
    }
    lock.unlock();
    hand_back(std::move(outcome_));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(std::move(start),
                                                                                             asio::use_awaitable);
}

}  // namespace quarn
