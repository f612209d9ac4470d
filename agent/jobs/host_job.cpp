#include "agent/jobs/host_job.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/jobs/link_rates.hpp"
#include "agent/jobs/receiver_left.hpp"
#include "agent/jobs/route_event.hpp"
#include "agent/jobs/until_cancelled.hpp"
#include "agent/loop/pacer.hpp"
#include "agent/session/reconnect.hpp"
#include "agent/session/room_keeper.hpp"
#include "core/async/stop_flag.hpp"
#include "core/identity.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "nat/room.hpp"
#include "nat/route.hpp"
#include "signal/client.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::milliseconds RETRY_FIRST{1000};
constexpr std::chrono::milliseconds RETRY_LONGEST{30'000};
// Refusals of the code as taken that are waited out after a receiver left.
constexpr std::uint32_t OWN_SEAT_RETRIES = 3;
// The keeper's own bound on leaving the room, with a margin.
constexpr std::chrono::milliseconds KEEPER_STOP_LIMIT{5'000};

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A room keeper on a strand of its own, stopped through a cancellation signal emitted on that
// strand (a signal is not safe to emit from another thread), once: a handle dropped without a stop
// (its session unwound) still cancels it.
struct KeeperHandle {
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<StopFlag> ended = std::make_shared<StopFlag>();
  std::atomic<bool> cancelled{false};

  void cancel() {
    if (cancelled.exchange(true)) return;
    asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  ~KeeperHandle() { cancel(); }
};

// The stop completes once the keeper has ended, which it does only after leaving the room, or
// after KEEPER_STOP_LIMIT.
std::function<asio::awaitable<void>()> spawn_room_keeper(const asio::any_io_executor& executor, std::string url,
                                                         std::string code) {
  auto keeper = std::make_shared<KeeperHandle>();
  keeper->strand = asio::make_strand(executor);
  asio::co_spawn(keeper->strand, room_keeper(std::move(url), std::move(code)),
                 asio::bind_cancellation_slot(keeper->signal->slot(),
                                              [signal = keeper->signal, ended = keeper->ended](std::exception_ptr) {
                                                ended->set();
                                              }));
  return [keeper]() -> asio::awaitable<void> {
    keeper->cancel();
    asio::steady_timer limit(co_await asio::this_coro::executor, KEEPER_STOP_LIMIT);
    auto left = keeper->ended->wait();
    auto expired = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = on_strand(std::move(left) || std::move(expired));
    (void)co_await std::move(race);
  };
}

// What the sender session reads of the connection (the one-to-many host's own reader sits beside
// the send tasks, whose line sink is another than the set-up's).
SenderSession sender_session(const EstablishedSession& e) {
  SenderSession s;
  s.conn = e.conn;
  s.sas = e.sas;
  s.peer_fingerprint = e.peer_fingerprint;
  s.identity_binding = e.identity;
  s.role = 0;
  s.relayed = e.relayed;
  s.peer_require_verify = e.peer_require_verify;
  s.peer_mobile = e.peer_mobile;
  s.transport_kind = e.transport == RouteTransport::Https ? 2 : 1;
  return s;
}

// A receiver cut off mid-selection leaves its counts behind; the next one starts from none. The
// session's byte total stays: the usage report of the connection that ended may still read it.
void forget_selection(ProgressMeter& meter) {
  for (auto* c : {&meter.total_chunks, &meter.done_chunks, &meter.total_bytes, &meter.done_bytes}) c->store(0);
  store_label(meter, "");
}

class Host {
 public:
  Host(HostJobRequest r, HostJobHooks h, HostJobSeams s, std::shared_ptr<TransferJob> job)
      : req_(std::move(r)), hooks_(std::move(h)), seams_(std::move(s)), job_(job), reporter_(job->reporter()),
        progress_(job->progress()), abort_(job->abort()) {
    confirm_ = req_.confirm ? req_.confirm : job->confirm();
    if (!seams_.establish) seams_.establish = [](EstablishRequest r) { return establish_session(std::move(r)); };
    if (!seams_.sleep) seams_.sleep = timer_sleep;
    if (!seams_.send) seams_.send = run_sender;
    if (!req_.catalog) req_.catalog = new_shared_catalog();
    if (req_.flags) flags_ = req_.flags;
  }

  // The loop raced against the job's cancellation, so a cancel also ends a wait for a receiver
  // (once the receiver being served was told). On one strand: the job runs on the pool, where the
  // side that ends first would cancel the other while that one may be arming its wait on another
  // thread.
  asio::awaitable<Result<void>> run() {
    auto looping = loop();
    auto cancelled = abort_->stopped();
    auto race = on_strand(std::move(looping) || std::move(cancelled));
    auto raced = co_await std::move(race);
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return fail(ErrorKind::Cancelled, "transfer cancelled");
  }

 private:
  asio::awaitable<Result<void>> loop() {
    const auto executor = co_await asio::this_coro::executor;
    if (!seams_.watch_room)
      seams_.watch_room = [executor](std::string url, std::string code) {
        return spawn_room_keeper(executor, std::move(url), std::move(code));
      };
    if (!seams_.usage)
      seams_.usage = [executor](std::string url, std::string label, std::shared_ptr<ProgressMeter> meter,
                                std::vector<RungOutcome> rungs) {
        return pending_usage_report(
            spawn_usage_report(executor, std::move(url), Role::Sender, std::move(label), std::move(meter), std::move(rungs)));
      };
    if (!req_.identity) {
      auto made = make_self_signed_cert();
      if (!made) co_return std::unexpected(std::move(made.error()).context("identity"));
      req_.identity = std::move(*made);
    }
    if (hooks_.prepare) {
      auto preparing = hooks_.prepare();
      co_await std::move(preparing);
    }
    set_pace_rate(*progress_, req_.rate_cap);

    std::chrono::milliseconds wait = req_.first_wait;
    std::uint32_t attempt = 0;
    std::uint32_t failures = 0;
    bool hub_reached = false;
    bool ever_connected = false;
    std::uint32_t own_seat_grace = 0;
    for (;;) {
      ++attempt;
      reporter_->emit(jobs::Connecting{attempt});
      EstablishRequest request;
      request.options = req_.options;
      request.options.signal_timeout = wait;
      request.signal_url = req_.signal_url;
      request.room_code = req_.room_code;
      request.identity = *req_.identity;
      request.role = Role::Sender;
      request.notice = route_notice_sink(reporter_);
      auto establishing = seams_.establish(std::move(request));
      auto established = co_await std::move(establishing);
      if (!established) {
        Error error = std::move(established.error());
        if (abort_->interrupted()) co_return std::unexpected(std::move(error));
        // Right after a receiver left, the hub may still hold this host's own seat for a moment and
        // refuse the code as taken: that refusal is waited out a few times, not taken as final.
        const bool own_seat = error.kind == ErrorKind::Conflict && own_seat_grace > 0;
        if (own_seat) --own_seat_grace;
        // A route not found once a receiver was served is that receiver's (its dead seat left at
        // the hub, a network with no direct path), not this host's: the next one may be reached.
        const bool receivers_route = error.kind == ErrorKind::NotFound && ever_connected;
        const bool worth = own_seat || receivers_route || worth_retrying(error, hub_reached);
        hub_reached = hub_reached || reached_the_hub(error);
        if (!worth) {
          // A hub that stops accepting the sign-in after a delivery ends the hosting, not in failure.
          if (error.kind == ErrorKind::Auth && flags_->selections_done.load() != 0) co_return Result<void>{};
          co_return std::unexpected(std::move(error));
        }
        const std::chrono::milliseconds delay = host_retry_delay(++failures);
        jobs::ConnectionLost lost{attempt, error.message, std::chrono::duration<double>(delay).count(), ever_connected};
        if (nobody_joined(error)) lost.waited_at.emplace(req_.room_code, req_.signal_url);
        reporter_->emit(std::move(lost));
        auto pausing = seams_.sleep(delay);
        co_await std::move(pausing);
        continue;
      }
      hub_reached = true;
      failures = 0;
      own_seat_grace = 0;
      const bool reconnected = ever_connected;
      ever_connected = true;
      const std::uint64_t done_before = flags_->selections_done.load();
      auto serving = serve(std::move(*established), reconnected);
      std::optional<Error> refused = co_await std::move(serving);
      // A cancel ended the serve: no receiver is waited for again.
      if (abort_->interrupted()) co_return fail(ErrorKind::Cancelled, "transfer cancelled");
      // This side's user refused the code: the hosting ends with the refusal, so whoever sat in
      // the middle gets no second try at the same room.
      if (refused) co_return std::unexpected(std::move(*refused));
      // A person's room seats that person alone: their delivery ends the hosting.
      if (is_person_to_person_code(req_.room_code) && flags_->selections_done.load() != done_before)
        co_return Result<void>{};
      own_seat_grace = OWN_SEAT_RETRIES;
      // The receiver was served once: the next ones get the shorter wait.
      wait = req_.later_wait;
    }
  }

  // Serves one receiver; the refusal when this side did not confirm the security code.
  asio::awaitable<std::optional<Error>> serve(EstablishedSession session, bool reconnected) {
    if (auto job = job_.lock()) job->set_relay_limited(session.relay_limited);
    // The front end holds the connection's handle before it shows the route.
    if (hooks_.connected) hooks_.connected(session);
    reporter_->emit(route_reached_of(session, reconnected));

    // An identity-tag room ("t#") and a relayed session keep no room watcher.
    std::function<asio::awaitable<void>()> stop_watch;
    if (!session.relayed && !req_.room_code.starts_with("t#"))
      stop_watch = seams_.watch_room(req_.signal_url, req_.room_code);
    PendingUsageReport usage = seams_.usage(req_.signal_url, route_label(session), progress_, session.rungs);

    // A cancel closes the connection; once the sender's control stream stands it first tells the
    // receiver the transfer is cancelled, so it stops at once instead of retrying.
    TransferAbort::Scope published(abort_, AbortTarget{session.conn, {}});

    const std::uint64_t done_before = flags_->selections_done.load();
    SenderArgs args;
    args.session = sender_session(session);
    args.catalog = req_.catalog;
    args.progress = progress_;
    args.flags = flags_;
    args.room_code = req_.room_code;
    args.codec_preference = req_.codec_preference;
    args.level_preset = req_.level_preset;
    args.confirm = confirm_;
    args.publish_control = [abort = abort_, conn = session.conn](ControlErrorWriter writer) -> std::shared_ptr<void> {
      return std::make_shared<TransferAbort::Scope>(abort, AbortTarget{conn, std::move(writer)});
    };
    // The offer can change while a receiver is connected: each change reaches it as a new list.
    args.hooks.catalog_updates = catalog_update_pusher;
    auto sending = seams_.send(std::move(args));
    auto ticking = tick(session.conn);
    auto watching = stop_watch && session.room_seat && session.conn
                        ? close_when_receiver_left(session.room_seat, session.conn)
                        : until_cancelled();
    auto race = on_strand(std::move(sending) || (std::move(ticking) && std::move(watching)));
    auto ended = co_await std::move(race);
    // The receiver's own outcome is not the host's: it waits for the next one. Only a code this
    // side refused (the user's answer, or none in time) ends the hosting.
    std::optional<Error> refused;
    if (ended.index() == 0) {
      const Result<void>& sent = std::get<0>(ended);
      if (!sent && sent.error().kind == ErrorKind::Invalid && sent.error().wire == WireErrorKind::SasRejected)
        refused = sent.error();
    }

    const bool delivered = flags_->selections_done.load() != done_before;
    if (delivered && usage.stop) usage.stop();
    usage = PendingUsageReport{};
    // The watcher sits in the receiver's seat once the receiver left the room: it is out of the room
    // before the next wait joins it, or that wait would meet the watcher as its receiver.
    if (stop_watch) {
      auto stopping = stop_watch();
      // A cancelled job ends with this serve: the stop runs all the same, without a wait.
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none) {
        try {
          co_await std::move(stopping);
        } catch (const boost::system::system_error&) {
          // Cancelled while waiting: the keeper was stopped all the same.
        }
      } else {
        asio::co_spawn(co_await asio::this_coro::executor, std::move(stopping), asio::detached);
      }
    }
    if (session.conn) session.conn->close(0, {});
    session.room_seat.reset();
    if (auto job = job_.lock()) job->clear_connection();
    paths_.clear();
    forget_selection(*progress_);
    if (!refused) reporter_->emit(jobs::PeerLeft{delivered});
    co_return refused;
  }

  asio::awaitable<void> tick(std::shared_ptr<const DataConn> conn) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (auto job = job_.lock(); job && conn) job->set_links(paths_.sample(conn->subflows(), std::chrono::steady_clock::now()));
      timer.expires_after(req_.tick_every);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  HostJobRequest req_;
  HostJobHooks hooks_;
  HostJobSeams seams_;
  std::weak_ptr<TransferJob> job_;
  PathRateSampler paths_;  // the served receiver's paths, sampled on each tick
  std::shared_ptr<jobs::JobReporter> reporter_;
  std::shared_ptr<ProgressMeter> progress_;
  std::shared_ptr<TransferAbort> abort_;
  SasHandler confirm_;  // the job's own security-code step
  std::shared_ptr<SenderFlags> flags_ = std::make_shared<SenderFlags>();
};

}  // namespace

std::chrono::milliseconds host_retry_delay(std::uint32_t failures) {
  std::chrono::milliseconds delay = RETRY_FIRST;
  for (std::uint32_t i = 1; i < failures && delay < RETRY_LONGEST; ++i) delay *= 2;
  return std::min(delay, RETRY_LONGEST);
}

std::shared_ptr<TransferJob> start_host_job(const asio::any_io_executor& executor, HostJobRequest request,
                                            JobOptions options, HostJobHooks hooks, HostJobSeams seams) {
  auto job = std::make_shared<TransferJob>(executor, std::move(options));
  request.options.security = job->security();
  auto host = std::make_shared<Host>(std::move(request), std::move(hooks), std::move(seams), job);
  job->start([host]() { return host->run(); });
  return job;
}

}  // namespace quarn
