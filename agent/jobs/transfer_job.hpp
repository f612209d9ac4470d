#pragma once
// A started transfer job as its front end holds it: the handle's calls, the job's events and board,
// its own cancellation, its own security-code prompt, and the progress samples it reports while it
// runs. The send, receive and host jobs each start one of these around their drive.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/jobs/progress_sampler.hpp"
#include "agent/jobs/receive_job.hpp"
#include "agent/jobs/send_ladder.hpp"
#include "agent/jobs/transfer_abort.hpp"
#include "agent/report/progress.hpp"
#include "agent/session/sas.hpp"
#include "core/async/stop_flag.hpp"
#include "core/jobs/job_handle.hpp"
#include "core/settings/security_profile.hpp"
#include "nat/connect_settings.hpp"

namespace quarn {

class ReceiveSteering;

// What every transfer job takes besides its own request.
struct JobOptions {
  jobs::JobListener listener;  // every event, inline on the job's thread
  // The job's security level and enforce switch: whether the code must be compared before data
  // moves, and whether relays may carry it. They replace whatever the request's connection options
  // held, so a job's rule is its own whatever the process or other jobs chose.
  SecurityOptions security;
  // How often the job samples its progress (a Progress event, idle ones included, FileStarted for
  // new files); zero: never.
  std::chrono::milliseconds progress_every{200};
  // The record the job's engine writes; none: the job makes its own.
  std::shared_ptr<ProgressMeter> progress;
};

class TransferJob : public jobs::JobHandle, public std::enable_shared_from_this<TransferJob> {
 public:
  TransferJob(boost::asio::any_io_executor executor, JobOptions options);

  jobs::JobSnapshot status() const override;
  jobs::SnapshotDelta poll(std::uint64_t since) const override;
  // Through the job's steering (a receive that takes selections while it runs); a job without one
  // cannot pause: both give an error of kind Invalid.
  Result<void> pause() override;
  Result<void> resume(std::optional<std::vector<std::uint32_t>> selection) override;
  void cancel() override;
  Result<void> answer_security_code(bool matches) override;

  // The job's end: its result once the Finished event went out.
  boost::asio::awaitable<Result<void>> finished();
  bool done() const { return done_.is_set(); }
  // What a receive job saved, in receive order, once it succeeded.
  std::vector<std::string> saved_files() const;
  void set_saved_files(std::vector<std::string> files);

  const std::shared_ptr<jobs::JobReporter>& reporter() const { return reporter_; }
  const std::shared_ptr<TransferAbort>& abort() const { return abort_; }
  const std::shared_ptr<ProgressMeter>& progress() const { return progress_; }
  const SecurityOptions& security() const { return options_.security; }
  // The job's confirmation: a SecurityCodePrompt event, then the handle's answer.
  std::function<boost::asio::awaitable<bool>(SasPrompt)> confirm();

  void set_steering(std::shared_ptr<ReceiveSteering> steering) { steering_ = std::move(steering); }

  // What the connection adds to the job's samples while it stands: each path's sending rate and the
  // relay's throttle flag. The drive sets them; clear_connection drops both once it ended.
  void set_links(std::vector<jobs::LinkRate> links);
  void set_relay_limited(std::shared_ptr<std::atomic<bool>> flag);
  void clear_connection();
  // What else the drive puts into each sample at its time (a one-to-many host's receivers).
  void add_to_samples(std::function<void(jobs::Progress&, std::chrono::steady_clock::time_point)> add);

  // Runs `drive` on the job's executor with the progress sampler beside it, then reports Finished.
  void start(std::function<boost::asio::awaitable<Result<void>>()> drive);

 private:
  // Samples every progress_every until `stop` is raised.
  boost::asio::awaitable<void> sample_progress(std::shared_ptr<ProgressSampler> sampler, std::shared_ptr<StopFlag> stop);
  void emit_sample(ProgressSampler& sampler);

  boost::asio::any_io_executor executor_;
  JobOptions options_;
  std::shared_ptr<jobs::JobReporter> reporter_;
  std::shared_ptr<TransferAbort> abort_;
  std::shared_ptr<ProgressMeter> progress_;
  std::shared_ptr<jobs::CodeAnswer> code_;
  StopFlag done_;
  mutable std::mutex result_mutex_;
  std::optional<Result<void>> result_;
  std::vector<std::string> saved_;
  std::shared_ptr<ReceiveSteering> steering_;
  mutable std::mutex connection_mutex_;
  std::vector<jobs::LinkRate> links_;
  std::shared_ptr<std::atomic<bool>> relay_limited_;
  std::function<void(jobs::Progress&, std::chrono::steady_clock::time_point)> add_to_samples_;
};

// A send job: the reconnecting send of `args.files` (its progress, abort and connection events are
// the job's; `args.establish` is the caller's connection step).
std::shared_ptr<TransferJob> start_send_job(const boost::asio::any_io_executor& executor, SendLadderArgs args,
                                            JobOptions options);

// A receive job: the reconnecting receive of `request` (its progress and abort are the job's).
std::shared_ptr<TransferJob> start_receive_job(const boost::asio::any_io_executor& executor,
                                               ReceiveJobRequest request, JobOptions options,
                                               ReceiveJobSeams seams = {});

// The executor a one-peer transfer's job runs on. Over one path (neither bonded nor the HTTPS
// transport) one connection's steps cost more in hand-offs between a wide runtime's task threads
// than they gain, so the job gets one of the runtime's own threads, as the command line's runtime
// of one thread runs it; bonded paths and TLS lanes keep `ex` and its task threads.
boost::asio::any_io_executor transfer_job_executor(const boost::asio::any_io_executor& ex, bool multiconnect,
                                                   TransportKind transport);

}  // namespace quarn
