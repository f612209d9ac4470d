#include "agent/report/usage_flush.hpp"

#include <memory>

#include "core/runtime.hpp"

namespace quarn {

PendingUsageReport pending_usage_report(std::optional<UsageReportHandle> handle) {
  PendingUsageReport out;
  if (!handle) return out;
  auto done = std::make_shared<UsageDone>(std::move(handle->done));
  out.stop = [done] { done->fire(); };
  out.task = std::move(handle->task);
  return out;
}

boost::asio::awaitable<void> flush_usage_report(PendingUsageReport pending) {
  if (pending.stop) pending.stop();
  if (pending.task && pending.task->valid()) {
    // The reporter runs on the runtime; its end is waited for on the blocking pool so no task
    // thread is held.
    auto wait = [task = *pending.task]() -> Result<void> {
      task.wait();
      return {};
    };
    auto op = spawn_blocking(std::move(wait));
    auto waited = co_await std::move(op);
    (void)waited;
  }
}

}  // namespace quarn
