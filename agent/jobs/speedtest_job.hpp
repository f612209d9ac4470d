#pragma once
// The server speed test as a job: the front ends (the command line, the daemon, the GUI) start it
// here, follow its stages and live rate as job events, stop it through its handle and take its
// report at the end. Each keeps its own progress record, filled from the events.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/speedtest/speedtest.hpp"
#include "core/async/stop_flag.hpp"
#include "core/jobs/job_handle.hpp"

namespace quarn {

class SpeedtestJob : public jobs::JobHandle, public std::enable_shared_from_this<SpeedtestJob> {
 public:
  SpeedtestJob(boost::asio::any_io_executor executor, jobs::JobListener listener);

  jobs::JobSnapshot status() const override;
  jobs::SnapshotDelta poll(std::uint64_t since) const override;
  // A speed test neither pauses nor asks for a security code: each gives an error of kind Invalid.
  Result<void> pause() override;
  Result<void> resume(std::optional<std::vector<std::uint32_t>> selection) override;
  Result<void> answer_security_code(bool matches) override;
  // Stops the run between its steps; it ends with an error of kind Cancelled.
  void cancel() override;

  // The run's report, or its one error, once the Finished event went out.
  boost::asio::awaitable<Result<SpeedtestReport>> finished();
  bool done() const { return done_.is_set(); }

  // Runs the test on the job's executor: Connecting, the run's own events, then Finished.
  void start(SpeedtestRequest request, SpeedtestSeams seams);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<jobs::JobReporter> reporter_;
  std::shared_ptr<jobs::CancelSlot> cancel_ = std::make_shared<jobs::CancelSlot>();
  StopFlag done_;
  mutable std::mutex result_mutex_;
  std::optional<Result<SpeedtestReport>> result_;
};

// A started speed test; `listener` gets every event inline on the run's thread.
std::shared_ptr<SpeedtestJob> start_speedtest_job(const boost::asio::any_io_executor& executor,
                                                  SpeedtestRequest request, jobs::JobListener listener,
                                                  SpeedtestSeams seams = {});

// What a front end's record takes from one event: Connecting sets the connecting phase, a Measuring
// event its stage's phase (and the server's name once known), each with the live rate back at 0; a
// Progress sets the live rate. The end is the front end's to write, with the report.
void note_speedtest_event(SpeedtestProgress& record, const jobs::JobEvent& event);

}  // namespace quarn
