#include "webd/transfer/host_runner.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/job_codes.hpp"
#include "agent/jobs/link_rates.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "agent/report/progress.hpp"
#include "core/async/queue.hpp"
#include "core/text.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/session/receive_runner.hpp"
#include "webd/session/sas_bridge.hpp"
#include "webd/shell/replies.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/transfer/fanout_runner.hpp"
#include "webd/transfer/web_seeds.hpp"

namespace quarn::webd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

ProgressEvent record(const std::string& id, std::string state) { return progress_event(id, "sender", std::move(state)); }

// What the job's hooks learn of the receiver being served; the hooks write it on the job's
// thread, the ticker reads it on the runner's.
struct Served {
  std::mutex mu;
  bool connected = false;
  std::string sas;
  std::string path;
  bool ipv6 = false;
  std::shared_ptr<std::atomic<bool>> relay_limited;
  PathRateSampler sampler;
  std::vector<PathRate> links;
  bool reconnecting = false;
  std::string reason;
  // The last receiver got what it selected: a wait nobody joins since is no drop, only the wait
  // for the next receiver.
  bool last_delivered = false;
};

// The events the runner acts on, handed over from the job's thread.
using Note = std::variant<jobs::ConnectionLost, jobs::Finished>;

// The rate the page shows, smoothed over the ticks of one receiver's transfer.
class RateSmoother {
 public:
  double sample(std::uint64_t done, Clock::time_point now) {
    if (!at_ || done < last_) {
      at_ = now;
      last_ = done;
      return smoothed_ = 0;
    }
    const double dt = std::chrono::duration<double>(now - *at_).count();
    if (!(dt > 0)) return smoothed_;
    const double rate = static_cast<double>(done - last_) / dt;
    smoothed_ = smoothed_ > 0 ? 0.3 * rate + 0.7 * smoothed_ : rate;
    last_ = done;
    at_ = now;
    return smoothed_;
  }
  void reset() {
    at_.reset();
    smoothed_ = 0;
  }

 private:
  std::optional<Clock::time_point> at_;
  std::uint64_t last_ = 0;
  double smoothed_ = 0;
};

ProgressEvent hosting_record(const std::string& id, ProgressMeter& meter, Served& served, RateSmoother& rate,
                             Clock::time_point start, Clock::time_point now) {
  ProgressEvent e = record(id, "hosting");
  e.notices = take_notices(meter);
  {
    std::lock_guard lock(served.mu);
    if (served.connected) {
      e.sas = served.sas;
      e.path = served.path;
      e.ipv6 = served.ipv6;
      e.relay_limited = served.relay_limited && served.relay_limited->load();
      for (const PathRate& l : served.links) e.links.push_back(LinkRate{l.name, l.bytes_per_sec});
    } else if (served.reconnecting) {
      e.reconnecting = true;
      e.reason = served.reason;
    }
  }
  if (meter.speedtest_running.load()) {
    e.state = "speedtest";
    e.total_bytes = saturated_i64(meter.total_bytes.load());
    e.transfer_bytes = saturated_i64(meter.done_bytes.load());
    e.bytes_per_sec = rate.sample(meter.done_bytes.load(), now);
    return e;
  }
  const std::uint64_t total_chunks = meter.total_chunks.load();
  if (total_chunks == 0) {
    // Waiting for a receiver, or for its next selection.
    rate.reset();
    return e;
  }
  const std::uint64_t done = meter.done_bytes.load();
  e.total_chunks = saturated_i64(total_chunks);
  e.done_chunks = saturated_i64(meter.done_chunks.load());
  e.total_bytes = saturated_i64(meter.total_bytes.load());
  e.transfer_bytes = saturated_i64(done);
  e.bytes_per_sec = rate.sample(done, now);
  e.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  e.bottleneck = ledger::bottleneck_of(classify_bottleneck(meter, TransferSide::Sender, e.bytes_per_sec));
  e.file_name = copy_label(meter);
  return e;
}

// A receiver cut off mid-selection leaves its counts behind; the next one starts from none. The
// session's byte total stays: the usage report of the connection that ended may still read it.
void forget_selection(ProgressMeter& meter) {
  for (auto* c : {&meter.total_chunks, &meter.done_chunks, &meter.total_bytes, &meter.done_bytes}) c->store(0);
  store_label(meter, "");
}

asio::awaitable<void> wait_tick(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(waited);
}

// Cancels the job when the runner leaves early (aborted by the sessions API).
struct CancelUnfinished {
  std::shared_ptr<TransferJob> job;
  ~CancelUnfinished() {
    if (job && !job->done()) job->cancel();
  }
};

}  // namespace

asio::awaitable<void> run_host_session(AppState state, HostSession session, HostRunnerSeams seams) {
  if (!trim_white_space(session.web_seed_connection).empty())
    co_await publish_session_status(state, record(session.transfer_id, "connecting"));
  if (!session.catalog) session.catalog = new_shared_catalog();
  auto mirroring =
      apply_web_seeds(*session.catalog, session.web_seed_connection, session.picked_paths, std::move(seams.open_storage));
  std::vector<std::string> seed_notices = co_await std::move(mirroring);
  session.notices.insert(session.notices.end(), seed_notices.begin(), seed_notices.end());
  if (session.options.fanout) {
    co_await run_fanout_host_session(std::move(state), std::move(session), std::move(seams.lobby));
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  const std::string id = session.transfer_id;
  co_await publish_session_status(state, record(id, "connecting"));

  auto meter = std::make_shared<ProgressMeter>();
  if (!session.notices.empty()) queue_notices(*meter, session.notices);
  co_await register_progress_meter(state, id, meter);
  std::shared_ptr<SessionRecord> entry = co_await find_session_entry(state, id);
  auto served = std::make_shared<Served>();
  auto notes = detail::AsyncQueue<Note>::create();

  HostJobRequest request;
  request.room_code = session.room_code;
  request.signal_url = session.signal_url;
  request.options = session.options.connect;
  request.first_wait = session.options.first_wait;
  request.later_wait = session.options.later_wait;
  request.catalog = session.catalog;
  request.codec_preference = static_cast<std::uint8_t>(session.compression.codec);
  request.level_preset = static_cast<std::uint8_t>(session.compression.level);
  request.rate_cap = session.rate_cap;
  request.flags = session.flags;

  HostJobHooks hooks;
  hooks.connected = [served](const EstablishedSession& s) {
    std::lock_guard lock(served->mu);
    served->connected = true;
    served->reconnecting = false;
    served->sas = s.sas;
    served->path = route_word(s.transport == RouteTransport::Https, s.relayed);
    served->ipv6 = s.ipv6 == PathIpv6::Yes;
    served->relay_limited = s.relay_limited;
  };
  hooks.tick = [served](const DataConn& conn) {
    std::lock_guard lock(served->mu);
    served->links = served->sampler.sample(conn.subflows(), Clock::now());
  };
  hooks.receiver_left = [served, entry, meter](bool delivered) {
    if (delivered && entry) entry->delivered.fetch_add(1);
    forget_selection(*meter);
    std::lock_guard lock(served->mu);
    served->connected = false;
    served->last_delivered = delivered;
    served->sas.clear();
    served->path.clear();
    served->links.clear();
    served->sampler.clear();
  };

  JobOptions options;
  // The page's code dialog answers the job's own question.
  auto codes = std::make_shared<JobCodeAnswers>(executor, web_sas_handler(state), session.options.connect.security);
  options.listener = [notes, codes](const jobs::JobEvent& event) {
    codes->heard(event);
    if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) notes->push(*lost);
    else if (const auto* finished = std::get_if<jobs::Finished>(&event)) notes->push(*finished);
  };
  options.security = session.options.connect.security;
  options.progress_every = std::chrono::milliseconds(0);  // the runner samples the meter itself
  options.progress = meter;
  const auto job_executor =
      transfer_job_executor(executor, request.options.multiconnect, request.options.transport);
  CancelUnfinished guard{start_host_job(job_executor, std::move(request), std::move(options), std::move(hooks),
                                        std::move(seams.job))};
  codes->attach(guard.job);

  const Clock::time_point start = seams.now ? seams.now() : Clock::now();
  RateSmoother rate;
  for (;;) {
    while (auto note = notes->try_pop()) {
      if (const auto* lost = std::get_if<jobs::ConnectionLost>(&*note)) {
        std::lock_guard lock(served->mu);
        if (lost->waited_at && served->last_delivered) continue;
        served->reconnecting = true;
        served->reason = lost->error;
        continue;
      }
      const Result<void>& result = std::get<jobs::Finished>(*note).result;
      if (result) {
        co_await publish_session_status(state, record(id, "done"));
      } else {
        ProgressEvent e = record(id, "error");
        set_event_error(e, result.error());
        co_await publish_session_status(state, std::move(e));
      }
      co_return;
    }
    const Clock::time_point now = seams.now ? seams.now() : Clock::now();
    co_await publish_session_status(state, hosting_record(id, *meter, *served, rate, start, now));
    auto waiting = wait_tick(HOST_TICK_EVERY);
    co_await std::move(waiting);
    // Aborted: the guard cancels the job, and the ended session gets no further record.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace quarn::webd
