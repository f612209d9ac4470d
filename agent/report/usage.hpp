#pragma once
// The usage report: while a session runs, a task of its own joins a fresh "live-" room at the
// session's hub and reports the route and the bytes moved every 2 s, then a final report and bye.
// The transfer never waits for it and never learns whether a report arrived.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/report/progress.hpp"
#include "core/error.hpp"
#include "signal/client.hpp"

namespace quarn {

// Process-wide switches, both on at start: no reporter at all, and reports without route attempts.
void set_usage_sharing(bool on);
bool usage_sharing();
void set_diagnostics_sharing(bool on);
bool diagnostics_sharing();

// Seams of the reporter; the defaults are the production values.
struct UsageReportOptions {
  std::chrono::milliseconds period{2000};
  std::chrono::milliseconds linger{80};  // after bye, so the queued frames can leave
  std::function<std::uint64_t()> random;  // the live room's number; default: the secure generator
  SignalOptions signal;
};

// The session's end of the done signal. Firing it, or dropping it, ends the reporter.
class UsageDone {
 public:
  struct State;
  explicit UsageDone(std::shared_ptr<State> state);
  UsageDone(UsageDone&&) noexcept;
  UsageDone& operator=(UsageDone&&) noexcept;
  ~UsageDone();
  void fire();

 private:
  std::shared_ptr<State> state_;
};

struct UsageReportHandle {
  UsageDone done;
  // Ready when the reporter task has ended; an error only for a report that could not be encoded.
  std::shared_future<Result<void>> task;
};

// "live-" and the number as 16 lower-case hexadecimal digits.
std::string live_room_code(std::uint64_t number);

// Starts the reporter on `executor` unless usage sharing is off or there is no hub to report to (an
// empty `url`, as in LAN mode); then nothing. Route attempts are bounded with clamp_rungs, or
// dropped when diagnostics sharing is off; the meter's session byte count now is the first baseline.
std::optional<UsageReportHandle> spawn_usage_report(boost::asio::any_io_executor executor, std::string url, Role role,
                                                    std::string route_label, std::shared_ptr<ProgressMeter> meter,
                                                    std::vector<RungOutcome> rungs,
                                                    UsageReportOptions options = {});

}  // namespace quarn
