/*
 * Runs posted tasks on an I/O context served by its own threads, and blocking work on a separate
 * pool. The work guard keeps run() from returning while no task is waiting. stop() ends only the
 * I/O side; the pool lives until the destructor.
 */
#include "signal-server/runtime.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "signal-server/detail/asio_runtime.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

struct Runtime::Impl {
  // Declared before guard, which takes its executor: members are initialised in declaration order.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  asio::thread_pool blocking;
  std::vector<std::thread> workers;
  std::atomic<bool> stopped{false};

  explicit Impl(unsigned blocking_threads) : guard(io.get_executor()), blocking(blocking_threads) {}
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {
  // hardware_concurrency() may return 0, so the count is raised to at least one thread.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() {
  stop();
  // Blocking tasks still queued may never run, while join() waits for those already running.
  impl_->blocking.stop();
  impl_->blocking.join();
}

void Runtime::post(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::post_blocking(std::function<void()> task) { asio::post(impl_->blocking, std::move(task)); }

bool Runtime::stopped() const { return impl_->stopped.load(); }

void Runtime::stop() {
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  impl_->workers.clear();
}

asio::io_context& io_context(Runtime& rt) { return rt.impl().io; }
asio::thread_pool& blocking_pool(Runtime& rt) { return rt.impl().blocking; }

}  // namespace quarn::hub
