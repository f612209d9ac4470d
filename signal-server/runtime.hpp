#pragma once
// The hub's one multi-threaded asynchronous runtime: an I/O context served by worker threads, and a
// separate pool for blocking work (database statements, file reads). Asio stays behind this header;
// code that already uses Asio reaches the context through detail/asio_runtime.hpp.

#include <functional>
#include <memory>

namespace quarn::hub {

class Runtime {
 public:
  // 0 workers: one per hardware thread.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void post(std::function<void()> task);
  void post_blocking(std::function<void()> task);
  // Stops the workers; tasks still running are abandoned.
  void stop();
  bool stopped() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::hub
