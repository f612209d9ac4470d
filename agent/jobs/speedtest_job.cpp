/*
 * Runs one speed test as a coroutine on the job's executor and passes its reports on as job
 * events. The outcome is stored under a mutex, then announced as Finished, and only then is the
 * done flag set, which finished() waits for. Cancelling goes through a slot that raises the flag
 * in the run's own progress record. A front end fills its separate record by handing each event to
 * the free function at the end.
 */
#include "agent/jobs/speedtest_job.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/one_thread_executor.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

std::uint8_t phase_of(jobs::MeasureStage stage) {
  switch (stage) {
    case jobs::MeasureStage::Connecting: return SPEEDTEST_CONNECTING;
    case jobs::MeasureStage::RoundTrip: return SPEEDTEST_PING;
    case jobs::MeasureStage::Download: return SPEEDTEST_DOWN;
    case jobs::MeasureStage::Upload: return SPEEDTEST_UP;
  }
  // Reached only by a value outside the four stages.
  return SPEEDTEST_CONNECTING;
}

}  // namespace

SpeedtestJob::SpeedtestJob(asio::any_io_executor executor, jobs::JobListener listener)
    : executor_(std::move(executor)), reporter_(std::make_shared<jobs::JobReporter>(std::move(listener))) {}

jobs::JobSnapshot SpeedtestJob::status() const { return reporter_->board().snapshot(); }
jobs::SnapshotDelta SpeedtestJob::poll(std::uint64_t since) const { return reporter_->board().poll(since); }

Result<void> SpeedtestJob::pause() { return fail(ErrorKind::Invalid, "a speed test cannot be paused"); }
Result<void> SpeedtestJob::resume(std::optional<std::vector<std::uint32_t>>) {
  return fail(ErrorKind::Invalid, "a speed test cannot be paused");
}
Result<void> SpeedtestJob::answer_security_code(bool) {
  return fail(ErrorKind::Invalid, "a speed test has no security code");
}

void SpeedtestJob::cancel() { cancel_->cancel(); }

asio::awaitable<Result<SpeedtestReport>> SpeedtestJob::finished() {
  auto waiting = done_.wait();
  (void)co_await std::move(waiting);
  std::lock_guard lock(result_mutex_);
  // The run stores its result before it sets the done flag, so an empty one means the wait ended
  // some other way.
  if (!result_) co_return fail(ErrorKind::Cancelled, "the job went away");
  co_return *result_;
}

void SpeedtestJob::start(SpeedtestRequest request, SpeedtestSeams seams) {
  // The run's own record: its cancel flag is raised by the job's slot, its reports are the job's.
  auto record = std::make_shared<SpeedtestProgress>();
  record->report = [reporter = reporter_](const jobs::JobEvent& event) { reporter->emit(event); };
  // The coroutine's own reference keeps the job alive after the caller drops its handle. A
  // shared_ptr must already own the job here, so the constructor cannot do this.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_,
      [self, record, request = std::move(request), seams = std::move(seams)]() mutable -> asio::awaitable<void> {
        const auto stop_hook = self->cancel_->on_cancel([record] { record->cancel.store(true); });
        self->reporter_->emit(jobs::Connecting{1});
        Result<SpeedtestReport> result = fail(ErrorKind::Other, "the speed test ended without a result");
        try {
          auto run = run_speedtest(std::move(request), record, std::move(seams));
          result = co_await std::move(run);
        } catch (const std::exception& e) {
          // An exception becomes an ordinary error, so the steps below still run; without them
          // finished() would keep waiting.
          result = fail(ErrorKind::Other, e.what());
        }
        {
          // The lock ends with this block, before the listener runs inline in the emit below.
          std::lock_guard lock(self->result_mutex_);
          self->result_ = result;
        }
        // Finished carries only success or the error; the report itself is fetched through
        // finished().
        self->reporter_->emit(jobs::Finished{result ? Result<void>{} : Result<void>(std::unexpected(result.error()))});
        self->done_.set();
      },
      asio::detached);
}

std::shared_ptr<SpeedtestJob> start_speedtest_job(const asio::any_io_executor& executor, SpeedtestRequest request,
                                                  jobs::JobListener listener, SpeedtestSeams seams) {
  // One QUIC connection loses more in hand-offs between a wide runtime's threads than it gains, as a
  // one-path transfer does; the TLS plane's streams and bonded links keep the runtime's threads.
  const bool one_path = !request.https && !request.multiconnect;
  // With https or multiconnect set, the given executor is used unchanged.
  auto job = std::make_shared<SpeedtestJob>(one_path ? one_thread_executor(executor) : executor, std::move(listener));
  job->start(std::move(request), std::move(seams));
  return job;
}

void note_speedtest_event(SpeedtestProgress& record, const jobs::JobEvent& event) {
  if (std::holds_alternative<jobs::Connecting>(event)) {
    std::lock_guard lock(record.mutex);
    record.phase = SPEEDTEST_CONNECTING;
    record.live_bps = 0;
  } else if (const auto* m = std::get_if<jobs::Measuring>(&event)) {
    std::lock_guard lock(record.mutex);
    record.phase = phase_of(m->stage);
    record.live_bps = 0;
    // An empty target keeps the name an earlier event gave.
    if (!m->target.empty()) record.server_name = m->target;
  } else if (const auto* p = std::get_if<jobs::Progress>(&event)) {
    std::lock_guard lock(record.mutex);
    // The phase stays: a Progress of 5000 during Download sets the rate to 5000, and the Upload
    // stage's event puts it back to 0.
    record.live_bps = p->bytes_per_sec;
  }
}

}  // namespace quarn
