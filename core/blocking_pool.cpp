/*
 * Runs posted jobs, taken from the queue in order, on a fixed set of threads. Each idle thread
 * sleeps on its own condition variable, so post() can choose which one to wake. One mutex guards
 * the queue, the sleeper list, the running count and the closing flag.
 */
#include "core/blocking_pool.hpp"

#include <algorithm>
#include <utility>

namespace quarn {

BlockingPool::BlockingPool(unsigned threads) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (Sleeper* s : sleepers_) {
      s->woken = true;
      s->bell.notify_one();
    }
    sleepers_.clear();
  }
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (!sleepers_.empty()) {
    Sleeper* s = sleepers_.back();
    sleepers_.pop_back();
    // The flag tells a real wake from a spurious one. Whoever wakes a sleeper also takes it off
    // the list, so the next post() picks another thread.
    s->woken = true;
    s->bell.notify_one();
  }
  // With every thread busy, the first to finish takes the job.
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_bell_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void BlockingPool::work() {
  Sleeper self;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // Counted before the lock is released, or wait_idle() could see an empty queue and no
      // running job while this one is about to start.
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // what it captured goes before the next job starts
      lock.lock();
      --running_;
      if (jobs_.empty() && running_ == 0) idle_bell_.notify_all();
      continue;
    }
    // Reached only with an empty queue, so closing still lets queued jobs run.
    if (closing_) return;
    self.woken = false;
    sleepers_.push_back(&self);
    self.bell.wait(lock, [&self] { return self.woken; });
  }
}

}  // namespace quarn
