/*
 * Runs a receive as one coroutine that connects, has the code confirmed and transfers, and after a
 * failure worth retrying waits and goes round again. Driver holds what outlives an attempt: the
 * peer's fingerprint, the previous route, the policy, the wait and the start of the outage. The
 * receive loop is made once, so its selection and finished files carry over to the next
 * connection. Failures of set-up and of transfer both go through may_retry, whereas a changed
 * fingerprint or an unconfirmed code ends the job at once.
 */
#include "agent/jobs/receive_job.hpp"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/cli_receive.hpp"
#include "agent/jobs/route_event.hpp"
#include "agent/ledger/ledger_route.hpp"
#include "agent/report/usage.hpp"
#include "agent/sink/sink.hpp"
#include "nat/room.hpp"
#include "nat/route.hpp"

namespace quarn {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Points into the text without copying it, so the text must outlive the view.
ByteView reason(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The wait's error lands in ec instead of being thrown, so a wait cut short looks like one that
  // ran out; may_retry therefore asks the abort again after sleeping.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

SasPrompt sas_prompt_of(const EstablishedSession& session, const std::string& room_code) {
  SasPrompt p;
  p.sas = session.sas;
  p.peer_fingerprint = session.peer_fingerprint;
  p.room_code = room_code;
  p.identity_binding = session.identity;
  p.role = SAS_ROLE_RECEIVER;
  p.relayed = session.relayed ? 1 : 0;
  p.peer_require_verify = session.peer_require_verify ? 1 : 0;
  p.transport_kind = session.transport == RouteTransport::Https ? 2 : 1;
  return p;
}

void close_session(const EstablishedSession& session, std::string_view why) {
  if (session.conn) session.conn->close(0, reason(why));
}

// Whether the established session can be resumed after a loss: the peer announced itself as a
// client that comes back (a mobile peer), so a loss is worth a long patient wait.
bool resumable(const EstablishedSession& session) { return session.peer_mobile; }

// Fills only the seams that need nothing from the job. The default confirm needs the request's
// security and is set in the constructor; the default usage needs an executor and is set in run.
ReceiveJobSeams filled(ReceiveJobSeams s) {
  if (!s.establish) s.establish = [](EstablishRequest r) { return establish_session(std::move(r)); };
  if (!s.make_loop) s.make_loop = [](const ReceiveTarget& t) { return receive_loop_for(t); };
  if (!s.sleep) s.sleep = timer_sleep;
  if (!s.now) s.now = [] { return Clock::now(); };
  return s;
}

class Driver {
 public:
  Driver(ReceiveJobRequest r, ReceiveJobSeams s, std::shared_ptr<jobs::JobReporter> reporter)
      : req_(std::move(r)), seams_(filled(std::move(s))), reporter_(std::move(reporter)) {
    if (!seams_.confirm) seams_.confirm = sas_step(req_.options.security, {});
    policy_ = req_.policy;
    wait_ = req_.options.signal_timeout;
    if (!req_.progress) req_.progress = std::make_shared<ProgressMeter>();
    if (!reporter_) reporter_ = std::make_shared<jobs::JobReporter>();
    if (!req_.abort) req_.abort = std::make_shared<TransferAbort>();
    // Set after the default abort is made, so the receive loop and the retry logic watch the same
    // object.
    req_.target.abort = req_.abort;
  }

  asio::awaitable<Result<ReceiveOutcome>> run() {
    // The executor can only be had from inside a running coroutine, which is why this default
    // waits until here.
    if (!seams_.usage) {
      auto executor = co_await asio::this_coro::executor;
      seams_.usage = [executor](std::string url, std::string label, std::shared_ptr<ProgressMeter> meter,
                                std::vector<RungOutcome> rungs) {
        return pending_usage_report(spawn_usage_report(executor, std::move(url), Role::Receiver, std::move(label),
                                                       std::move(meter), std::move(rungs)));
      };
    }
    // Made once, outside the retry loop: a new loop for each attempt would forget the selection
    // and the finished files, and a reconnect would start from nothing.
    ReceiveLoop loop = seams_.make_loop(req_.target);

    for (;;) {
      ++attempt_;
      // With a first wait of 30 s and a cap of 10 s, later attempts wait 10 s. This happens at the
      // second attempt only, so a longer wait that apply_resumable sets after that stands.
      if (attempt_ == 2 && req_.rules.retry_wait_cap) wait_ = retry_wait();
      reporter_->emit(jobs::Connecting{attempt_});

      EstablishRequest request;
      request.options = req_.options;
      request.options.signal_timeout = wait_.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_PEER_WAIT));
      request.signal_url = req_.signal_url;
      request.room_code = req_.room_code;
      request.identity = req_.identity;
      request.role = Role::Receiver;
      request.previous = previous_;
      request.pinned_fingerprint = fingerprint_;
      request.notice = route_notice_sink(reporter_);
      auto establishing = seams_.establish(std::move(request));
      auto established = co_await std::move(establishing);
      if (!established) {
        Error error = std::move(established.error());
        if (!co_await may_retry(error)) co_return std::unexpected(std::move(error));
        continue;
      }
      hub_reached_ = true;
      EstablishedSession session = std::move(*established);
      // The first connection pins the fingerprint, and each later one must present the same.
      if (fingerprint_ && session.peer_fingerprint != *fingerprint_) {
        // The set-up checks this itself; a session that slipped through still never carries data.
        close_session(session, "peer fingerprint changed");
        co_return std::unexpected(Error(ErrorKind::Auth, WireErrorKind::FingerprintChanged,
                                        fingerprint_changed_text(*fingerprint_, session.peer_fingerprint)));
      }

      // A connection ends the outage, so the next loss gets the whole time budget again. The
      // attempt number is not reset: the attempt limit counts over the whole job.
      outage_start_.reset();
      if (req_.rules.long_policy) policy_ = req_.policy;  // chosen anew on every connection
      if (resumable(session)) apply_resumable();
      // Read before the fingerprint is pinned on the next line; after it, a first connection would
      // pass for a reconnect.
      const bool reconnected = fingerprint_.has_value();
      if (!fingerprint_) fingerprint_ = session.peer_fingerprint;
      previous_ = PreviousRoute{session.transport, session.relayed};

      reporter_->emit(route_reached_of(session, reconnected));
      if (req_.rules.on_connected) req_.rules.on_connected(session);

      // Skipping the question is sound on a reconnect because a failed or refused confirmation
      // ends the job: a fingerprint still pinned on a later round belongs to a peer whose code was
      // confirmed.
      if (!(req_.rules.confirm_first_only && reconnected)) {
        SasPrompt prompt = sas_prompt_of(session, req_.room_code);
        // An interrupt while the code is asked closes this connection, so the sender stops at once
        // instead of waiting for a connection that went quiet to time out.
        const TransferAbort::Scope abortable(req_.abort, AbortTarget{session.conn, {}});
        auto asking = seams_.confirm(std::move(prompt));
        auto confirming = req_.rules.confirm_gate ? req_.rules.confirm_gate(std::move(asking), session.conn.get())
                                                  : confirm_while_open(std::move(asking), session.conn.get());
        auto confirmed = co_await std::move(confirming);
        // A prompt still reads the terminal, so a new connection would ask a second time: not retried.
        if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
        // Two outcomes are kept apart: an error above means the comparison could not be finished,
        // while false here means it finished without a confirmation.
        if (!*confirmed) {
          close_session(session, "SAS not confirmed");
          co_return std::unexpected(
              Error(ErrorKind::Invalid, WireErrorKind::SasRejected,
                    sas_abort_message(SAS_ROLE_RECEIVER, seams_.confirm_asks)));
        }
      }

      const std::string label = route_label(session);
      // Drops the counts of an earlier connection before the usage report and the loop share the
      // meter, so both start from zero.
      clear_progress(*req_.progress);
      // LAN mode has no hub: nothing may reach the signalling address, not even the usage report.
      const std::string hub = req_.options.lan ? std::string() : req_.signal_url;
      PendingUsageReport usage = seams_.usage(hub, label, req_.progress, session.rungs);

      // The session is moved into the loop below, so what is needed after the transfer is copied
      // out first. The seat is kept for with_hub_loss, which may put the failure in terms of the
      // hub.
      std::shared_ptr<const DataConn> conn = session.conn;
      std::shared_ptr<const SignalClient> seat = session.room_seat;
      const bool relayed = session.relayed;
      auto receiving = loop(std::move(session), req_.progress);
      ReceiveLoopResult received = co_await std::move(receiving);
      if (received) {
        if (conn && req_.close_when_done) conn->close(0, reason("transfer complete"));
        co_return ReceiveOutcome{std::move(*received), std::move(usage)};
      }

      if (conn) conn->close(0, reason("transfer failed"));
      // Dropped unflushed: the reporter learns the transfer did not complete on this connection.
      usage = PendingUsageReport{};
      auto naming = with_hub_loss(std::move(received.error()), relayed, seat);
      Error error = co_await std::move(naming);
      seat.reset();  // the room is free for the next attempt
      if (!co_await may_retry(error)) co_return std::unexpected(std::move(error));
    }
  }

 private:
  // The first attempt's wait capped: later attempts wait less for a peer that may never come.
  std::chrono::milliseconds retry_wait() const {
    const auto first = req_.options.signal_timeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_PEER_WAIT));
    // The cap can only shorten the wait: with a first wait of 5 s and a cap of 10 s it stays 5 s.
    return std::min(first, *req_.rules.retry_wait_cap);
  }

  void apply_resumable() {
    // Only a policy equal to the default is replaced, so one that the caller chose for itself is
    // kept.
    if (policy_ == receive_default_policy())
      policy_ = req_.rules.long_policy ? *req_.rules.long_policy : receive_resumable_policy();
    // The wait for the peer is raised to the budget, so one attempt can outlast a long absence: 30
    // s becomes 900 s under the resumable policy. A zero budget means no time limit and leaves the
    // wait alone.
    if (policy_.total_budget.count() != 0) {
      const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.total_budget);
      if (!wait_ || *wait_ < budget) wait_ = budget;
    }
  }

  // Waits the back-off and gives true to try again, or false to end with `error`.
  asio::awaitable<bool> may_retry(const Error& error) {
    const Clock::time_point now = seams_.now();
    // The first failure after a connection starts the outage and later ones keep that time, so the
    // budget spans attempts. With 900 s, a failure after 899 s may still be retried, and one at
    // 900 s ends the job.
    if (!outage_start_) outage_start_ = now;
    if (req_.abort->interrupted()) co_return false;
    // Judged by what was known before this error; what the error itself shows about reaching the
    // hub counts from the next failure on.
    const bool worth = worth_retrying(error, hub_reached_);
    hub_reached_ = hub_reached_ || reached_the_hub(error);
    if (!worth) co_return false;
    // With a limit of 12, the failure of attempt 12 ends the job, so there are at most eleven
    // waits. Zero means no limit.
    if (policy_.max_attempts != 0 && attempt_ >= policy_.max_attempts) co_return false;
    if (policy_.total_budget.count() != 0 && now - *outage_start_ >= policy_.total_budget) co_return false;
    const std::chrono::milliseconds delay = backoff_delay(policy_, attempt_, seams_.random);
    jobs::ConnectionLost lost{attempt_, error.message, static_cast<double>(delay.count()) / 1000.0,
                              fingerprint_.has_value()};
    if (nobody_joined(error)) lost.waited_at.emplace(req_.room_code, req_.signal_url);
    reporter_->emit(std::move(lost));
    co_await seams_.sleep(delay);
    // The abort may have been raised during the sleep, and a new attempt must not start then.
    co_return !req_.abort->interrupted();
  }

  ReceiveJobRequest req_;
  ReceiveJobSeams seams_;
  std::shared_ptr<jobs::JobReporter> reporter_;
  ReconnectPolicy policy_;
  std::optional<std::chrono::milliseconds> wait_;
  std::uint32_t attempt_ = 0;
  bool hub_reached_ = false;  // some attempt of this run got past the hub's connect
  std::optional<Clock::time_point> outage_start_;
  std::optional<std::string> fingerprint_;
  std::optional<PreviousRoute> previous_;
};

}  // namespace

ReconnectPolicy receive_default_policy() { return standard_reconnect_policy(); }

ReconnectPolicy receive_resumable_policy() {
  return ReconnectPolicy{std::chrono::seconds(1), std::chrono::seconds(20), std::chrono::seconds(900), 0};
}

ReceiveLoop receive_loop_for(const ReceiveTarget& target, std::function<void(std::string_view)> notice) {
  // Shared with the select step, so the choice and the finished files live as long as the returned
  // loop and are seen by each call of it.
  auto saved = std::make_shared<SavedSelection>();
  auto finished = std::make_shared<FinishedFiles>();
  std::shared_ptr<FileSink> sink = std::make_shared<FolderSink>(target.destination);
  SelectStep select =
      target.every_file ? all_files_select_step(saved, finished, target.terminal)
                        : files_select_step(saved, target.selection, finished, target.terminal);
  if (!notice) notice = [](std::string_view) {};
  // Captures copies of the target's members, because the target is only a reference and may be
  // gone when the loop runs. The captures live in the function object and not in the coroutine's
  // frame, so the loop must outlive the awaitables it returns; Driver::run keeps it in a local for
  // that.
  return [sink, finished, select, web_seed = target.web_seed, check = target.check_selection, abort = target.abort,
          file_done = target.on_file_done, notice = std::move(notice)](EstablishedSession session,
                                      std::shared_ptr<ProgressMeter> progress) -> asio::awaitable<ReceiveLoopResult> {
    CliReceiveSession s;
    // Read while the session is still whole, since the lines below move parts out of it.
    s.route = ledger_route(session);
    s.conn = std::move(session.conn);
    s.sas = std::move(session.sas);
    s.peer_fingerprint = std::move(session.peer_fingerprint);
    s.transport = session.transport == RouteTransport::Https ? 2 : 1;
    CliReceiveOptions options;
    options.web_seed_override = web_seed;
    options.check_selection = check;
    options.print = notice;
    options.abort = abort;
    options.on_file_done = file_done;
    auto receiving = cli_receive_loop(std::move(s), sink, select, finished, std::move(progress), std::move(options));
    co_return co_await std::move(receiving);
  };
}

asio::awaitable<Result<ReceiveOutcome>> run_receive_job(ReceiveJobRequest request, ReceiveJobSeams seams,
                                                        std::shared_ptr<jobs::JobReporter> reporter) {
  // run works through a bare this pointer, so this coroutine's frame keeps the Driver alive until
  // run has ended.
  auto driver = std::make_shared<Driver>(std::move(request), std::move(seams), std::move(reporter));
  co_return co_await driver->run();
}

}  // namespace quarn
