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

namespace {

ProgressEvent record(const std::string& id, std::string state) { return progress_event(id, "sender", std::move(state)); }

// The events the runner acts on, handed over from the job's thread.
using Note = std::variant<jobs::ConnectionLost, jobs::RouteReached, jobs::PeerLeft, jobs::Finished>;

}  // namespace

void note_host_event(HostWaiting& waiting, const jobs::JobEvent& event) {
  if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) {
    // After a receiver got what it selected, a wait nobody joins is no drop, only the wait for the next.
    if (lost->waited_at && waiting.last_delivered) return;
    waiting = HostWaiting{true, lost->error, waiting.last_delivered};
  } else if (std::holds_alternative<jobs::RouteReached>(event)) {
    waiting = HostWaiting{};
  } else if (const auto* left = std::get_if<jobs::PeerLeft>(&event)) {
    waiting.last_delivered = left->delivered;
  }
}

ProgressEvent hosting_record(const std::string& id, const jobs::JobSnapshot& s, const HostWaiting& waiting,
                             std::vector<std::string> notices, ledger::Bottleneck bottleneck) {
  ProgressEvent e = record(id, "hosting");
  e.notices = std::move(notices);
  if (s.route) {
    e.sas = s.route->sas;
    e.path = jobs::route_word(*s.route);
    e.ipv6 = s.route->ipv6;
    e.relay_limited = s.relay_limited;
    for (const jobs::LinkRate& l : s.links) e.links.push_back(LinkRate{l.name, l.bytes_per_sec});
  } else if (waiting.reconnecting) {
    e.reconnecting = true;
    e.reason = waiting.reason;
  }
  if (s.speedtest) {
    e.state = "speedtest";
    e.total_bytes = saturated_i64(s.total_bytes);
    e.transfer_bytes = saturated_i64(s.done_bytes);
    e.bytes_per_sec = s.bytes_per_sec;
    return e;
  }
  // Waiting for a receiver, or for its next selection.
  if (s.total_chunks == 0) return e;
  set_snapshot_counts(e, s, bottleneck);
  return e;
}

namespace {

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

  JobOptions options;
  // The page's code dialog answers the job's own question.
  auto codes = std::make_shared<JobCodeAnswers>(executor, web_sas_handler(state), session.options.connect.security);
  options.listener = [notes, codes](const jobs::JobEvent& event) {
    codes->heard(event);
    if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) notes->push(*lost);
    else if (const auto* reached = std::get_if<jobs::RouteReached>(&event)) notes->push(*reached);
    else if (const auto* left = std::get_if<jobs::PeerLeft>(&event)) notes->push(*left);
    else if (const auto* finished = std::get_if<jobs::Finished>(&event)) notes->push(*finished);
  };
  options.security = session.options.connect.security;
  options.progress_every = HOST_TICK_EVERY;
  options.progress = meter;
  const auto job_executor =
      transfer_job_executor(executor, request.options.multiconnect, request.options.transport);
  CancelUnfinished guard{start_host_job(job_executor, std::move(request), std::move(options), {}, std::move(seams.job))};
  codes->attach(guard.job);

  HostWaiting waiting;
  for (;;) {
    while (auto note = notes->try_pop()) {
      if (const auto* lost = std::get_if<jobs::ConnectionLost>(&*note)) {
        note_host_event(waiting, *lost);
        continue;
      }
      if (const auto* reached = std::get_if<jobs::RouteReached>(&*note)) {
        note_host_event(waiting, *reached);
        continue;
      }
      if (const auto* left = std::get_if<jobs::PeerLeft>(&*note)) {
        note_host_event(waiting, *left);
        if (left->delivered && entry) entry->delivered.fetch_add(1);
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
    const jobs::JobSnapshot snapshot = guard.job->status();
    const ledger::Bottleneck bottleneck =
        ledger::bottleneck_of(classify_bottleneck(*meter, TransferSide::Sender, snapshot.bytes_per_sec));
    co_await publish_session_status(state, hosting_record(id, snapshot, waiting, take_notices(*meter), bottleneck));
    auto pausing = wait_tick(HOST_TICK_EVERY);
    co_await std::move(pausing);
    // Aborted: the guard cancels the job, and the ended session gets no further record.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace quarn::webd
