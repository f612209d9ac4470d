/*
 * Runs a transfer as a job: start() spawns a drive coroutine on the job's executor, samples its
 * progress beside it, then stores the result, emits Finished and releases those waiting in
 * finished(). The send and receive starters first wire the job's meter, abort, security options
 * and code prompt into the request, and only then call start(). Events and snapshots go through
 * one shared reporter. A cancel goes through the shared TransferAbort, which the drive watches
 * too. The result and the connection figures are each guarded by their own mutex, since callers
 * and the drive may be on different threads.
 */
#include "agent/jobs/transfer_job.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/job_pause.hpp"
#include "agent/jobs/progress_sampler.hpp"
#include "core/on_strand.hpp"
#include "core/one_thread_executor.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Byte 2 alone means HTTPS; an unknown value is reported as Quic rather than refused.
jobs::RouteTransport event_transport(std::uint8_t byte) {
  return byte == 2 ? jobs::RouteTransport::Https : jobs::RouteTransport::Quic;
}

// The send ladder's connection events as job events.
std::function<void(const ReconnectEvent&)> ladder_events(std::shared_ptr<jobs::JobReporter> reporter,
                                                         std::string room_code, std::string signal_url,
                                                         std::function<void(const ReconnectEvent&)> also) {
  // Held by pointer because the lambda's own captures are const and std::function may be copied:
  // all copies must see the same flag.
  auto connected_once = std::make_shared<bool>(false);
  return [=](const ReconnectEvent& event) {
    // The caller's own handler sees the event before the job's listener does.
    if (also) also(event);
    if (const auto* a = std::get_if<LadderAttempt>(&event)) {
      reporter->emit(jobs::Connecting{a->attempt});
    } else if (const auto* c = std::get_if<LadderConnected>(&event)) {
      *connected_once = true;
      reporter->emit(jobs::RouteReached{event_transport(c->transport), c->relayed, c->reconnected, c->ipv6, c->sas});
    } else if (const auto* r = std::get_if<LadderRetrying>(&event)) {
      // The delay goes out in seconds, so 1500 ms becomes 1.5. The flag stays true after the first
      // connection, which tells a transfer that lost its peer from one that never reached it.
      jobs::ConnectionLost lost{r->attempt, r->error, std::chrono::duration<double>(r->delay).count(), *connected_once};
      // The room and server are named only when nobody joined, the case where the user may have to
      // check them.
      if (r->nobody_joined) lost.waited_at.emplace(room_code, signal_url);
      reporter->emit(std::move(lost));
    }
  };
}

// The sampler task of a running job: raised to stop, and raised when it has ended. A drive that
// throws still stops it.
struct Sampling {
  // Both flags are shared, since the sampler task can outlive this object when the drive throws.
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::shared_ptr<StopFlag> ended = std::make_shared<StopFlag>();
  Sampling() = default;
  Sampling(const Sampling&) = delete;
  Sampling& operator=(const Sampling&) = delete;
  // A throw skips the normal stop in start(); without this the sampler would tick on and keep the
  // job alive.
  ~Sampling() { stop->set(); }
};

}  // namespace

// reporter_ and progress_ are built from options_ after the move, so options_ has to be declared
// ahead of them. A meter passed in the options is used as it is, so its owner can read the same
// counts.
TransferJob::TransferJob(asio::any_io_executor executor, JobOptions options)
    : executor_(std::move(executor)), options_(std::move(options)),
      reporter_(std::make_shared<jobs::JobReporter>(options_.listener)), abort_(std::make_shared<TransferAbort>()),
      progress_(options_.progress ? options_.progress : std::make_shared<ProgressMeter>()), code_(std::make_shared<jobs::CodeAnswer>()) {}

jobs::JobSnapshot TransferJob::status() const { return reporter_->board().snapshot(); }
jobs::SnapshotDelta TransferJob::poll(std::uint64_t since) const { return reporter_->board().poll(since); }

// Pausing needs steering_; a job without it answers Invalid and runs on.
Result<void> TransferJob::pause() {
  if (!steering_) return fail(ErrorKind::Invalid, "this transfer cannot be paused");
  return steering_->pause();
}
Result<void> TransferJob::resume(std::optional<std::vector<std::uint32_t>> selection) {
  if (!steering_) return fail(ErrorKind::Invalid, "this transfer cannot be paused");
  return steering_->resume(std::move(selection));
}

// Returns at once, and the end of the job shows through finished() or the Finished event. The
// spawned coroutine holds the job until the abort is through, even if the caller lets go of it.
void TransferJob::cancel() {
  // The abort tells the peer and closes the session; the drive then ends with its own error.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_,
      [self]() -> asio::awaitable<void> {
        auto aborting = self->abort_->abort();
        (void)co_await std::move(aborting);
      },
      asio::detached);
}

// An answer counts only while a prompt is open. One that comes too early or too late gets Invalid,
// and the caller may try again.
Result<void> TransferJob::answer_security_code(bool matches) {
  if (!code_->answer(matches)) return fail(ErrorKind::Invalid, "no security code is waiting for an answer");
  return {};
}

// The returned function holds the job weakly and has its own copy of the security options. If the
// job is gone by the time the code would be shown, the answer is a refusal.
std::function<asio::awaitable<bool>(SasPrompt)> TransferJob::confirm() {
  std::weak_ptr<TransferJob> weak = weak_from_this();
  const SecurityOptions security = options_.security;
  return [weak, security](SasPrompt prompt) -> asio::awaitable<bool> {
    SasHandler ask = [weak](SasPrompt p) -> asio::awaitable<bool> {
      auto self = weak.lock();
      if (!self) co_return false;
      // Opened before the event goes out: a listener may answer from inside its callback, and that
      // answer would otherwise find nothing waiting.
      self->code_->open();
      self->reporter_->emit(jobs::SecurityCodePrompt{p.sas, p.room_code, p.peer_fingerprint, p.relayed != 0,
                                                     p.peer_require_verify != 0, p.role, p.identity_binding});
      // A cancel ends the wait as a refusal. On one strand: the job's executor may be the pool.
      auto waiting = on_strand(self->code_->wait() || self->abort_->slot()->wait());
      auto answered = co_await std::move(waiting);
      // Index 0 is the user's answer and index 1 the cancel. An answer wait that ends without a
      // value also counts as a refusal.
      if (answered.index() != 0) co_return false;
      co_return std::get<0>(answered).value_or(false);
    };
    auto asking = confirm_sas_via(std::move(prompt), security, std::move(ask));
    co_return co_await std::move(asking);
  };
}

// done_ is raised after result_ is stored, so a normal wake-up finds a result. An empty result_
// means the wait itself ended early, which is reported as Cancelled. Nothing is awaited while the
// lock is held.
asio::awaitable<Result<void>> TransferJob::finished() {
  auto waiting = done_.wait();
  (void)co_await std::move(waiting);
  std::lock_guard lock(result_mutex_);
  if (!result_) co_return fail(ErrorKind::Cancelled, "the job went away");
  co_return *result_;
}

// Returns a copy, empty until set_saved_files has run. A receive job fills it before its Finished
// event, so a listener can read it there.
std::vector<std::string> TransferJob::saved_files() const {
  std::lock_guard lock(result_mutex_);
  return saved_;
}

void TransferJob::set_saved_files(std::vector<std::string> files) {
  std::lock_guard lock(result_mutex_);
  saved_ = std::move(files);
}

// The timer is armed anew after each sample, so the gap between two samples is progress_every plus
// the time the sample took.
asio::awaitable<void> TransferJob::sample_progress(std::shared_ptr<ProgressSampler> sampler,
                                                  std::shared_ptr<StopFlag> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options_.progress_every);
    // as_tuple hands back the timer's error as a value, so cancelling this wait when the stop wins
    // throws nothing.
    auto ticked = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop->wait();
    auto race = on_strand(std::move(ticked) || std::move(stopped));
    auto first = co_await std::move(race);
    // The tick and the stop can come due together. Checking the flag as well leaves the last
    // sample to start().
    if (first.index() != 0 || stop->is_set()) co_return;
    emit_sample(*sampler);
  }
}

// Started files are emitted first, so a listener knows a file's name before it sees progress on
// it.
void TransferJob::emit_sample(ProgressSampler& sampler) {
  for (const jobs::FileStarted& f : sampler.started_files()) reporter_->emit(f);
  const auto now = std::chrono::steady_clock::now();
  jobs::Progress p = sampler.status(now);
  // The hook is copied under the lock and called after it is released, so it may call set_links or
  // the other setters without blocking on this mutex.
  std::function<void(jobs::Progress&, std::chrono::steady_clock::time_point)> add;
  {
    std::lock_guard lock(connection_mutex_);
    p.links = links_;
    p.relay_limited = relay_limited_ && relay_limited_->load();
    add = add_to_samples_;
  }
  if (add) add(p, now);
  reporter_->emit(p);
}

void TransferJob::set_links(std::vector<jobs::LinkRate> links) {
  std::lock_guard lock(connection_mutex_);
  links_ = std::move(links);
}

// The flag is shared and atomic: its owner flips it without this lock, and the next sample reads
// the new value. No flag reads as not limited.
void TransferJob::set_relay_limited(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(connection_mutex_);
  relay_limited_ = std::move(flag);
}

void TransferJob::add_to_samples(std::function<void(jobs::Progress&, std::chrono::steady_clock::time_point)> add) {
  std::lock_guard lock(connection_mutex_);
  add_to_samples_ = std::move(add);
}

// Drops what belonged to the ended connection; the hook from add_to_samples stays for the next
// one.
void TransferJob::clear_connection() {
  std::lock_guard lock(connection_mutex_);
  links_.clear();
  relay_limited_.reset();
}

// Call once per job: a second call would overwrite result_ and emit a second Finished. The
// coroutine owns the job while it runs, so the caller may drop its pointer.
void TransferJob::start(std::function<asio::awaitable<Result<void>>()> drive) {
  auto self = shared_from_this();
  asio::co_spawn(
      executor_,
      [self, drive = std::move(drive)]() -> asio::awaitable<void> {
        Result<void> result;
        // An interval of zero turns off sampling altogether, the closing sample included.
        if (self->options_.progress_every.count() > 0) {
          auto sampler = std::make_shared<ProgressSampler>(self->progress_, std::chrono::steady_clock::now());
          // The samples are taken beside the drive, on a strand of their own, and the drive keeps the
          // job's executor (the pool, for a transfer over several connections). Raced against each
          // other there, the drive's end could cancel the sampler's wait while another thread was
          // still arming it. The sampler's completion holds the job.
          Sampling sampling;
          asio::co_spawn(asio::make_strand(self->executor_), self->sample_progress(sampler, sampling.stop),
                         [self, ended = sampling.ended](std::exception_ptr) { ended->set(); });
          auto driving = drive();
          result = co_await std::move(driving);
          // Stop, wait for the end, then sample: the sampler object has no lock here, so the
          // closing sample must not overlap one still being taken on the strand.
          sampling.stop->set();
          auto stopped = sampling.ended->wait();
          (void)co_await std::move(stopped);
          // A transfer shorter than one tick still names its files and shows where it ended.
          self->emit_sample(*sampler);
        } else {
          auto driving = drive();
          result = co_await std::move(driving);
        }
        // A cancel names itself, whatever the session made of the closed connection.
        if (!result && self->abort_->interrupted()) result = fail(ErrorKind::Cancelled, "transfer cancelled");
        {
          // Stored before the event and before done_, so whoever is woken by either can read it. A
          // drive that succeeded keeps its success even if a cancel came in late.
          std::lock_guard lock(self->result_mutex_);
          self->result_ = result;
        }
        self->reporter_->emit(jobs::Finished{result});
        self->done_.set();
      },
      asio::detached);
}

// The job's meter, abort and security options replace what the caller put in `args`; its event
// handler and its own confirm, if set, are kept.
std::shared_ptr<TransferJob> start_send_job(const asio::any_io_executor& executor, SendLadderArgs args,
                                            JobOptions options) {
  auto job = std::make_shared<TransferJob>(executor, std::move(options));
  args.progress = job->progress();
  args.abort = job->abort();
  args.security = job->security();
  // The room code and URL are copied here, before `args` moves into the drive below.
  args.on_event = ladder_events(job->reporter(), args.room_code, args.signal_url, std::move(args.on_event));
  if (!args.seams.confirm) args.seams.confirm = job->confirm();
  // Moves the arguments out, so this drive can run once, which is how start() calls it.
  job->start([args = std::move(args)]() mutable { return reconnect_ladder(std::move(args)); });
  return job;
}

// As in the send job, the job's own meter, abort and security options override the request's.
// Seams the caller has filled in are left alone.
std::shared_ptr<TransferJob> start_receive_job(const asio::any_io_executor& executor, ReceiveJobRequest request,
                                               JobOptions options, ReceiveJobSeams seams) {
  auto job = std::make_shared<TransferJob>(executor, std::move(options));
  request.progress = job->progress();
  request.abort = job->abort();
  request.options.security = job->security();
  request.close_when_done = true;
  {
    // Weak, so a callback kept longer than the job emits nothing instead of holding the reporter.
    std::weak_ptr<jobs::JobReporter> reporter = job->reporter();
    request.target.on_file_done = [reporter](const jobs::FileDone& file) {
      if (auto r = reporter.lock()) r->emit(file);
    };
  }
  if (!seams.confirm) {
    // confirm_asks is set only along with the job's own prompt; a confirm from the caller brings
    // its own setting.
    seams.confirm = job->confirm();
    seams.confirm_asks = true;
  }
  if (!seams.make_loop) {
    std::weak_ptr<jobs::JobReporter> reporter = job->reporter();
    seams.make_loop = [reporter](const ReceiveTarget& target) {
      return receive_loop_for(target, [reporter](std::string_view line) {
        if (auto r = reporter.lock()) r->emit(jobs::Notice{std::string(line)});
      });
    };
  }
  // The drive does not own the job; the coroutine in start() does while the drive runs.
  std::weak_ptr<TransferJob> weak = job;
  auto cancelled = job->abort();
  job->start([request = std::move(request), seams = std::move(seams), weak,
              cancelled]() mutable -> asio::awaitable<Result<void>> {
    auto self = weak.lock();
    if (!self) co_return fail(ErrorKind::Cancelled, "the job went away");
    // Raced against the job's cancellation, so a cancel also ends a wait for the sender or a
    // back-off between attempts (once a connected sender was told); on one strand, since the job
    // may run on the pool.
    auto receiving = run_receive_job(std::move(request), std::move(seams), self->reporter());
    // Waits for stopped(), not the slot, which is raised before the peer is told. With the default
    // limits abort() may take about 1000 + 2000 ms before this side ends the race; with no session
    // published it ends at once.
    auto waiting = cancelled->stopped();
    auto race = on_strand(std::move(receiving) || std::move(waiting));
    auto raced = co_await std::move(race);
    if (raced.index() != 0) co_return fail(ErrorKind::Cancelled, "transfer cancelled");
    auto received = std::move(std::get<0>(raced));
    if (!received) co_return std::unexpected(std::move(received.error()));
    // The race is over by now, so a cancel no longer cuts off the report, and the finished receive
    // still counts as a success.
    auto flushing = flush_usage_report(std::move(received->usage));
    co_await std::move(flushing);
    self->set_saved_files(std::move(received->files));
    co_return Result<void>{};
  });
  return job;
}

asio::any_io_executor transfer_job_executor(const asio::any_io_executor& ex, bool multiconnect, TransportKind transport) {
  // One path over Auto or Quic gets a single thread; multiconnect or Https keeps `ex` as given, so
  // a bonded Quic transfer can still use the whole pool.
  const bool one_path = !multiconnect && transport != TransportKind::Https;
  return one_path ? one_thread_executor(ex) : ex;
}

}  // namespace quarn
