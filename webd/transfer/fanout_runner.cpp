#include "core/on_strand.hpp"
#include "webd/transfer/fanout_runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/send/send.hpp"
#include "agent/jobs/fanout_job.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/shell/replies.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/session/sas_bridge.hpp"

namespace quarn::webd {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

ProgressEvent record(const std::string& id, std::string state) { return progress_event(id, "sender", std::move(state)); }

// Between two lobbies: the last one's end, shown until the next one starts. The lobby's hooks
// write, the ticker reads.
struct LobbyEnd {
  std::mutex mu;
  bool reconnecting = false;
  std::string reason;
};

// Never ends by itself: it runs beside the job and stops with it.
asio::awaitable<void> publish_rows(AppState state, std::string id, std::shared_ptr<TransferJob> job,
                                   std::shared_ptr<LobbyEnd> end, std::shared_ptr<ProgressMeter> meter,
                                   std::shared_ptr<SenderFlags> flags, std::shared_ptr<SessionRecord> entry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ProgressEvent e = record(id, "hostingFanout");
    e.notices = take_notices(*meter);
    {
      std::lock_guard lock(end->mu);
      if (end->reconnecting) {
        e.reconnecting = true;
        e.reason = end->reason;
      }
    }
    // The receivers went with their lobby, even before the job's next sample says so.
    if (!e.reconnecting) e.receivers = fanout_receiver_rows(job->status());
    // Every selection a receiver got whole counts as a delivery.
    if (entry) {
      const std::uint64_t done = flags->selections_done.load();
      std::uint64_t seen = entry->delivered.load();
      while (seen < done && !entry->delivered.compare_exchange_weak(seen, done)) {
      }
    }
    co_await publish_session_status(state, std::move(e));
    timer.expires_after(HOST_TICK_EVERY);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Cancels the job when the runner leaves, early (aborted by the sessions API) or not.
struct CancelFanoutJob {
  std::shared_ptr<TransferJob> job;
  ~CancelFanoutJob() {
    if (job && !job->done()) job->cancel();
  }
};

asio::awaitable<bool> cancelled() {
  const auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::vector<ReceiverStat> fanout_receiver_rows(const jobs::JobSnapshot& snapshot) {
  std::vector<ReceiverStat> rows;
  rows.reserve(snapshot.receivers.size());
  for (const jobs::ReceiverRate& r : snapshot.receivers) {
    const double frac = r.total_bytes == 0
                            ? (r.delivered > 0 ? 1.0 : 0.0)
                            : std::min(1.0, static_cast<double>(r.done_bytes) / static_cast<double>(r.total_bytes));
    rows.push_back(ReceiverStat{r.tag, r.sas, r.relayed, frac, r.bytes_per_sec});
  }
  return rows;
}

asio::awaitable<void> run_fanout_host_session(AppState state, HostSession session, FanoutHostingSeams seams) {
  const std::string id = session.transfer_id;
  co_await publish_session_status(state, record(id, "connecting"));

  auto meter = std::make_shared<ProgressMeter>();
  if (!session.notices.empty()) queue_notices(*meter, session.notices);
  co_await register_progress_meter(state, id, meter);
  std::shared_ptr<SessionRecord> entry = co_await find_session_entry(state, id);

  auto flags = session.flags ? session.flags : std::make_shared<SenderFlags>();
  auto end = std::make_shared<LobbyEnd>();

  FanoutLobbyRequest lobby;
  lobby.signal_url = session.signal_url;
  lobby.room_code = session.room_code;
  lobby.options = session.options.connect;
  lobby.catalog = session.catalog;
  lobby.flags = flags;
  lobby.codec_preference = static_cast<std::uint8_t>(session.compression.codec);
  lobby.level_preset = static_cast<std::uint8_t>(session.compression.level);
  lobby.rate_cap = session.rate_cap;
  lobby.ask = web_sas_handler(state);  // the page's dialog, for each receiver's code
  lobby.print = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  };

  FanoutHostingHooks hooks;
  // The reason shows until the hub has the lobby again, not through every try to reach it.
  hooks.lobby_joined = [end] {
    std::lock_guard lock(end->mu);
    end->reconnecting = false;
    end->reason.clear();
  };
  // The receivers went with their lobby; until the next one the page shows why.
  hooks.lobby_ended = [end](const Result<void>& ended, std::optional<std::chrono::milliseconds>) {
    std::lock_guard lock(end->mu);
    end->reconnecting = true;
    end->reason = ended ? std::string() : ended.error().message;
  };

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const CancelFanoutJob guard{start_fanout_job(executor, std::move(lobby), std::move(hooks), JobOptions{}, std::move(seams))};
  auto hosting = guard.job->finished();
  auto publishing = publish_rows(state, id, guard.job, end, meter, flags, entry);
  auto race = on_strand(std::move(hosting) || std::move(publishing));
  auto raced = co_await std::move(race);
  // Aborted by the sessions API: the lobby stops with its receivers, and nothing more is said.
  if (co_await cancelled() || raced.index() != 0) co_return;
  const Result<void>& ended = std::get<0>(raced);
  if (ended) {
    co_await publish_session_status(state, record(id, "done"));
    co_return;
  }
  ProgressEvent e = record(id, "error");
  set_event_error(e, ended.error());
  co_await publish_session_status(state, std::move(e));
}

}  // namespace quarn::webd
