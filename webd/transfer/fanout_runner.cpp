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

// One receiver the lobby connected, with the rate sample of its last record.
struct Row {
  std::string tag;
  std::string sas;
  bool relayed = false;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<const std::atomic<std::uint64_t>> delivered;
  std::uint64_t last_bytes = 0;
  Clock::time_point last_sample;
  double rate = 0;
};

// The rows in the order the receivers connected; the lobby's callback appends, the ticker reads.
struct Rows {
  std::mutex mu;
  std::vector<Row> rows;
  // Between two lobbies: the last one's end, shown until the next one starts.
  bool reconnecting = false;
  std::string reason;
};

ReceiverStat sample(Row& row, Clock::time_point now) {
  const std::uint64_t done = row.progress ? row.progress->done_bytes.load() : 0;
  const std::uint64_t total = row.progress ? row.progress->total_bytes.load() : 0;
  const double elapsed = now > row.last_sample ? std::chrono::duration<double>(now - row.last_sample).count() : 0.0;
  if (elapsed > 0) row.rate = done > row.last_bytes ? static_cast<double>(done - row.last_bytes) / elapsed : 0.0;
  row.last_bytes = done;
  row.last_sample = now;
  // The sender clears a receiver's record once its selection is delivered: until another one
  // starts, that receiver is whole, not at nought.
  const bool delivered = row.delivered && row.delivered->load() > 0;
  const double frac = total == 0 ? (delivered ? 1.0 : 0.0)
                                 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  return ReceiverStat{row.tag, row.sas, row.relayed, frac, row.rate};
}

// Never ends by itself: it runs beside the lobby and stops with it.
asio::awaitable<void> publish_rows(AppState state, std::string id, std::shared_ptr<Rows> rows,
                                   std::shared_ptr<ProgressMeter> meter, std::shared_ptr<SenderFlags> flags,
                                   std::shared_ptr<SessionRecord> entry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ProgressEvent e = record(id, "hostingFanout");
    e.notices = take_notices(*meter);
    {
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(rows->mu);
      for (Row& row : rows->rows) e.receivers.push_back(sample(row, now));
      if (rows->reconnecting) {
        e.reconnecting = true;
        e.reason = rows->reason;
      }
    }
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

asio::awaitable<bool> cancelled() {
  const auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> run_fanout_host_session(AppState state, HostSession session, FanoutHostingSeams seams) {
  const std::string id = session.transfer_id;
  co_await publish_session_status(state, record(id, "connecting"));

  auto meter = std::make_shared<ProgressMeter>();
  if (!session.notices.empty()) queue_notices(*meter, session.notices);
  co_await register_progress_meter(state, id, meter);
  std::shared_ptr<SessionRecord> entry = co_await find_session_entry(state, id);

  auto flags = session.flags ? session.flags : std::make_shared<SenderFlags>();
  auto rows = std::make_shared<Rows>();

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
  hooks.lobby_joined = [rows] {
    std::lock_guard lock(rows->mu);
    rows->reconnecting = false;
    rows->reason.clear();
  };
  hooks.receiver = [rows](FanoutReceiverSeen seen) {
    Row row;
    row.tag = std::move(seen.tag);
    row.sas = std::move(seen.sas);
    row.relayed = seen.relayed;
    row.progress = std::move(seen.progress);
    row.delivered = std::move(seen.delivered);
    row.last_sample = Clock::now();
    std::lock_guard lock(rows->mu);
    rows->rows.push_back(std::move(row));
  };
  // The receivers went with their lobby; until the next one the page shows why.
  hooks.lobby_ended = [rows](const Result<void>& ended, std::optional<std::chrono::milliseconds>) {
    std::vector<Row> dropped;
    std::lock_guard lock(rows->mu);
    dropped = std::exchange(rows->rows, {});
    rows->reconnecting = true;
    rows->reason = ended ? std::string() : ended.error().message;
  };

  auto hosting = run_fanout_hosting(std::move(lobby), std::move(hooks), std::move(seams));
  auto publishing = publish_rows(state, id, rows, meter, flags, entry);
  auto raced = co_await on_strand(std::move(hosting) || std::move(publishing));
  // Aborted by the sessions API: the lobby stopped with its receivers, and nothing more is said.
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
