#include "core/on_strand.hpp"
#include "webd/session/receive_runner.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/job_codes.hpp"
#include "agent/jobs/job_pause.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "agent/session/sas.hpp"
#include "agent/speedtest/ip_echo.hpp"
#include "core/runtime.hpp"
#include "transport/tls_identity.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/shell/replies.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/session/sas_bridge.hpp"

namespace quarn::webd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

ProgressEvent record(const std::string& id, std::string state) { return progress_event(id, "receiver", std::move(state)); }

std::int64_t millis_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::pair<std::string, std::string> copy_info(const SessionInfo& info) {
  std::lock_guard lock(const_cast<std::mutex&>(info.mu));
  return {info.sas, info.path};
}

asio::awaitable<void> wait_tick(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(waited);
}

// The page's records of one session go out only while its runner is on it: once the runner ended
// (or was aborted by the sessions API) a job still winding up publishes nothing more.
class RecordGate {
 public:
  explicit RecordGate(asio::any_io_executor home) : home_(std::move(home)) {}
  // f(executor) while the gate is open, the runner's own executor for what it posts.
  template <class F>
  void pass(F&& f) {
    std::lock_guard lock(mu_);
    if (home_) std::forward<F>(f)(*home_);
  }
  // The executor goes here, on the runner's side: a job's listener can outlive the runner (its
  // threads let go of it late), and an executor of a strand dropped after the runtime ended
  // would reach into that runtime's freed strand service.
  void close() {
    std::lock_guard lock(mu_);
    home_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<asio::any_io_executor> home_;
};

// Closes the gate and cancels the job when the runner leaves, early or not.
struct EndJob {
  std::shared_ptr<TransferJob> job;
  std::shared_ptr<RecordGate> gate;
  ~EndJob() {
    gate->close();
    if (job && !job->done()) job->cancel();
  }
};

}  // namespace

std::string route_word(bool https, bool relayed) {
  if (https) return relayed ? "https-relay" : "https";
  return relayed ? "relay" : "ice";
}

ReceiveTicker::ReceiveTicker(std::string transfer_id) : id_(std::move(transfer_id)) {}

ReceiveTicker::Out ReceiveTicker::tick(const jobs::JobSnapshot& s, std::vector<std::string> notices,
                                       ledger::Bottleneck bottleneck) {
  Out out;
  const std::string sas = s.route ? s.route->sas : std::string();
  const std::string path = s.route ? jobs::route_word(*s.route) : std::string();
  if (!notices.empty()) {
    out.notices = record(id_, "notices");
    out.notices->notices = std::move(notices);
  }
  if (s.speedtest) {
    ProgressEvent e = record(id_, "speedtest");
    e.total_bytes = saturated_i64(s.total_bytes);
    e.transfer_bytes = saturated_i64(s.done_bytes);
    e.bytes_per_sec = s.bytes_per_sec;
    e.elapsed_ms = s.elapsed_ms;
    e.sas = sas;
    e.path = path;
    out.status = std::move(e);
    return out;
  }
  if (s.total_chunks == 0) {
    if (s.speedtest_bps != last_speedtest_) {
      last_speedtest_ = s.speedtest_bps;
      if (s.speedtest_bps > 0) {
        ProgressEvent e = record(id_, "speedtestResult");
        e.bytes_per_sec = static_cast<double>(s.speedtest_bps);
        e.sas = sas;
        e.path = path;
        out.status = std::move(e);
      }
    }
    return out;
  }
  ProgressEvent e = record(id_, "downloading");
  set_snapshot_counts(e, s, bottleneck);
  e.sas = sas;
  e.path = path;
  out.status = std::move(e);
  return out;
}

ProgressEvent file_ready_event(const std::string& transfer_id, const FileReady& ready) {
  ProgressEvent e = record(transfer_id, "fileReady");
  e.file_name = ready.name;
  std::replace(e.file_name.begin(), e.file_name.end(), '\\', '/');
  e.total_bytes = saturated_i64(ready.bytes);
  e.elapsed_ms = saturated_i64(ready.elapsed_ms);
  e.bytes_per_sec = ready.elapsed_ms >= 1 ? static_cast<double>(ready.bytes) / (static_cast<double>(ready.elapsed_ms) / 1000.0) : 0.0;
  return e;
}

ProgressEvent catalog_event(const std::string& transfer_id, const CatalogArrived& catalog, const SessionInfo& info) {
  ProgressEvent e = record(transfer_id, "catalog");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < catalog.files.size(); ++i) {
    const auto& f = catalog.files[i];
    total += f.size;
    e.files.push_back(EventFile{.index = i,
                                .name = f.name,
                                .size = saturated_i64(f.size),
                                .rel_path = f.rel_path,
                                .hashing = f.pending,
                                .hash_eta_ms = saturated_i64(f.hash_eta_ms)});
  }
  e.total_bytes = saturated_i64(total);
  auto [sas, path] = copy_info(info);
  e.sas = std::move(sas);
  e.path = std::move(path);
  return e;
}

asio::awaitable<void> lookup_public_address(std::string transfer_id, std::shared_ptr<QuicConnection> quic, bool relayed,
                                            AppState state, std::shared_ptr<ProgressMeter> meter,
                                            std::function<std::optional<std::string>()> ask) {
  co_await register_session_connection(state, std::move(transfer_id), std::move(quic), relayed);
  if (!meter || own_pub_ip(*meter)) co_return;
  std::optional<std::string> answer;
  if (ask) {
    auto asking = spawn_blocking([ask = std::move(ask)]() -> Result<std::optional<std::string>> { return ask(); });
    auto asked = co_await std::move(asking);
    if (asked) answer = std::move(*asked);
  } else {
    auto asking = quarn::lookup_public_address(ip_echo_url());
    answer = co_await std::move(asking);
  }
  if (answer && !own_pub_ip(*meter)) set_own_pub_ip(*meter, *answer);
}

asio::awaitable<void> handle_receive(AppState state, ReceiveJob job, ReceiveRunnerSeams seams) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const std::string id = job.transfer_id;
  co_await publish_session_status(state, record(id, "connecting"));

  auto identity = seams.make_identity ? seams.make_identity() : make_self_signed_cert();
  if (!identity) {
    ProgressEvent e = record(id, "error");
    e.error = "identity: " + identity.error().message;
    co_await publish_session_status(state, std::move(e));
    co_return;
  }
  auto meter = std::make_shared<ProgressMeter>();
  co_await register_progress_meter(state, id, meter);
  auto info = std::make_shared<SessionInfo>();
  const std::function<Clock::time_point()> now = seams.job.now;
  const Clock::time_point start = now ? now() : Clock::now();
  auto received = job.stored_bytes ? job.stored_bytes : std::make_shared<std::atomic<std::uint64_t>>(0);
  auto gate = std::make_shared<RecordGate>(executor);

  SessionReceiveRequest r;
  r.options = std::move(job.options);
  r.identity = std::move(*identity);
  r.signal_url = job.signal_url;
  r.room_code = job.room_code;
  r.destination = job.destination;
  r.commands = job.commands;
  // The session's own events: the connection (its QUIC handle and route word) and the catalog.
  r.listener = [state, id, info, meter, gate, ask = seams.public_address](const SessionEvent& event) {
    if (const auto* c = std::get_if<SessionConnected>(&event)) {
      const std::string word = route_word(c->https, c->relayed);
      {
        std::lock_guard lock(info->mu);
        info->sas = c->sas;
        info->path = word;
      }
      gate->pass([&](const asio::any_io_executor& executor) {
        asio::co_spawn(executor, lookup_public_address(id, c->quic, c->relayed, state, meter, ask), asio::detached);
        ProgressEvent e = record(id, "connected");
        e.sas = c->sas;
        e.path = word;
        e.ipv6 = c->ipv6;
        post_session_status(executor, state, std::move(e));
      });
    } else if (const auto* cat = std::get_if<CatalogArrived>(&event)) {
      gate->pass([&](const auto& executor) { post_session_status(executor, state, catalog_event(id, *cat, *info)); });
    }
  };

  // The job's events: each attempt and back-off, and each stored file.
  JobOptions options;
  // The page's code dialog answers the job's own question.
  auto codes = std::make_shared<JobCodeAnswers>(executor, web_sas_handler(state), r.options.security);
  options.listener = [state, id, meter, received, gate, codes](const jobs::JobEvent& event) {
    codes->heard(event);
    if (std::holds_alternative<jobs::Connecting>(event)) {
      gate->pass([&](const auto& executor) { post_session_status(executor, state, record(id, "connecting")); });
    } else if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) {
      ProgressEvent e = record(id, "connecting");
      e.reconnecting = true;
      e.reason = lost->error;
      e.error = lost->error;
      gate->pass([&](const auto& executor) { post_session_status(executor, state, std::move(e)); });
    } else if (const auto* done = std::get_if<jobs::FileDone>(&event)) {
      received->fetch_add(done->bytes);
      // Reported as the file is stored, while the meter still holds that file's time.
      const FileReady ready{done->name, done->bytes, meter->last_file_ms.load()};
      gate->pass([&](const auto& executor) { post_session_status(executor, state, file_ready_event(id, ready)); });
    }
  };
  options.security = r.options.security;
  options.progress_every = TICK_EVERY;
  options.progress = meter;
  const auto job_executor = transfer_job_executor(executor, r.options.multiconnect, r.options.transport);
  EndJob guard{start_session_receive_job(job_executor, std::move(r), std::move(options), std::move(seams.job),
                                         std::move(seams.session)),
               gate};
  codes->attach(guard.job);

  auto ticking = [](AppState state, std::string id, std::shared_ptr<ProgressMeter> meter,
                    std::shared_ptr<TransferJob> job) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ReceiveTicker ticker(id);
    for (;;) {
      const jobs::JobSnapshot snapshot = job->status();
      const ledger::Bottleneck bottleneck =
          ledger::bottleneck_of(classify_bottleneck(*meter, TransferSide::Receiver, snapshot.bytes_per_sec));
      auto out = ticker.tick(snapshot, take_notices(*meter), bottleneck);
      if (out.notices) broadcast_event(state, std::move(*out.notices));
      if (out.status) post_session_status(executor, state, std::move(*out.status));
      auto waiting = wait_tick(TICK_EVERY);
      co_await std::move(waiting);
    }
  };
  auto ending = guard.job->finished();
  auto timer = ticking(state, id, meter, guard.job);
  auto first = co_await on_strand(std::move(ending) || std::move(timer));
  // Aborted: the guard cancels the job, and the ended session gets no further record.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  Result<void> ended = first.index() == 0 ? std::move(std::get<0>(first)) : Result<void>{};
  gate->close();

  const Clock::time_point end = now ? now() : Clock::now();
  if (auto entry = co_await find_session_entry(state, id); entry && ended) {
    entry->received_bytes.store(received->load());
    entry->elapsed_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(millis_between(start, end), 0)));
  }
  if (!ended) {
    ProgressEvent e = record(id, "error");
    set_event_error(e, ended.error());
    co_await publish_session_status(state, std::move(e));
  } else {
    co_await publish_session_status(state, record(id, "disconnected"));
  }
}

}  // namespace quarn::webd
