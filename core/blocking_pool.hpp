#pragma once
// The pool of threads that runs blocking work (file I/O, hashing, coding, keychain calls) beside the
// task threads. A job goes to the thread that went idle last: a stream of short jobs, such as a
// download's writes, keeps landing on one thread whose caches and core are still warm, instead of
// waking a different, long-idle one each time. Its threads all start with it, in the namespaces and
// with the signal mask of the thread that makes it, never in those of a task that happens to post.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(unsigned threads);
  ~BlockingPool();  // lets queued jobs run, then joins the threads
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(Job job);
  // Blocks until no job is queued or running, those posted by running jobs included.
  void wait_idle();
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Sleeper {
    std::condition_variable bell;
    bool woken = false;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable idle_bell_;
  std::deque<Job> jobs_;
  std::vector<Sleeper*> sleepers_;  // the last to fall asleep is woken first
  std::vector<std::thread> threads_;
  unsigned running_ = 0;
  bool closing_ = false;
};

}  // namespace quarn
