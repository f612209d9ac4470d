#pragma once
// What a command keeps of a connection's usage reporter so that it can let the report finish
// before the process ends: the reporter's done signal and its task.

#include <functional>
#include <future>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/report/usage.hpp"
#include "core/error.hpp"

namespace quarn {

struct PendingUsageReport {
  // Tells the reporter the transfer completed; empty when reporting is off. Dropping it without a
  // call tells the reporter the transfer did not complete on this connection.
  std::function<void()> stop;
  std::optional<std::shared_future<Result<void>>> task;  // ready once the reporter has ended
};

// Wraps what spawn_usage_report gave (none when reporting is off).
PendingUsageReport pending_usage_report(std::optional<UsageReportHandle> handle);

// Fires the stop signal and waits for the reporter's task; its outcome is dropped, whatever it is.
boost::asio::awaitable<void> flush_usage_report(PendingUsageReport pending);

}  // namespace quarn
