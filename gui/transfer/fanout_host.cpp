#include "core/on_strand.hpp"
#include "gui/transfer/fanout_host.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/fanout_job.hpp"
#include "agent/jobs/host_job.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/transfer/session_roles.hpp"
#include "gui/transfer/status_writes.hpp"

namespace quarn::gui {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Never ends by itself: it runs beside the lobby and stops with it.
asio::awaitable<void> sample_rows(SessionRequest r, std::shared_ptr<SenderFlags> flags) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(FANOUT_SAMPLE_EVERY);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t delivered = flags->selections_done.load();
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.fanout_bytes = s.fanout_bytes.value_or(0) + sample_receivers(s.receivers, now);
      s.completed_transfers = delivered;
    });
  }
}

asio::awaitable<Result<void>> host(SessionRequest r, FanoutSeams seams, std::shared_ptr<TransferAbort> abort) {
  // The seeds are settled before the lobby takes its first receiver.
  auto settling = settle_web_seeds(r);
  co_await std::move(settling);
  const std::string waiting = translate_or("status.waiting_receivers", "waiting for receivers…");
  auto flags = std::make_shared<SenderFlags>();

  FanoutHostingHooks hooks;
  hooks.lobby_started = [r, waiting] {
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.state = SESSION_CONNECTED;
      s.route.clear();
      s.status_text = waiting;
      s.started_at = std::chrono::steady_clock::now();
      // The count goes on over every lobby of the hosting.
      if (!s.fanout_bytes) s.fanout_bytes = 0;
    });
  };
  hooks.receiver = [r](FanoutReceiverSeen seen) {
    ReceiverRow row;
    row.last_sample = std::chrono::steady_clock::now();
    row.tag = std::move(seen.tag);
    row.sas = std::move(seen.sas);
    row.progress = std::move(seen.progress);
    row.relayed = seen.relayed;
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.status_text.clear();
      s.receivers.push_back(std::move(row));
    });
  };
  hooks.lobby_ended = [r](const Result<void>& ended, std::optional<std::chrono::milliseconds>) {
    const std::string text =
        ended ? translate_or("status.reconnecting", "reconnecting…")
              : translate_args("status.reconnecting_reason", "reconnecting… ({reason})", {{"reason", ended.error().message}});
    std::vector<ReceiverRow> dropped;  // the rows' records go outside the cell
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      dropped = std::exchange(s.receivers, {});
      s.state = SESSION_CONNECTING;
      s.status_text = text;
    });
  };

  FanoutLobbyRequest lobby;
  lobby.signal_url = r.signal_url;
  lobby.room_code = r.code;
  lobby.options = connect_options(r.options, r.options.first_wait);
  lobby.catalog = r.files;
  lobby.ask = r.ask;  // the window's dialog, for each receiver's code
  lobby.flags = flags;
  lobby.codec_preference = r.options.compress_codec;
  lobby.level_preset = r.options.compress_level;
  lobby.rate_cap = r.options.bandwidth_limit;

  auto hosting = run_fanout_hosting(std::move(lobby), std::move(hooks), std::move(seams));
  auto sampling = sample_rows(r, flags);
  auto cancelled = abort->slot()->wait();
  auto raced = co_await on_strand(std::move(hosting) || std::move(sampling) || std::move(cancelled));
  if (raced.index() != 0 || abort->interrupted()) co_return fail(ErrorKind::Cancelled, "transfer cancelled");
  Result<void> ended = std::move(std::get<0>(raced));
  if (!ended) {
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.state = SESSION_FAILED;
      s.status_text = ended.error().message;
    });
  }
  co_return ended;
}

}  // namespace

std::uint64_t sample_receivers(std::vector<ReceiverRow>& rows, std::chrono::steady_clock::time_point now) {
  std::uint64_t moved = 0;
  for (ReceiverRow& row : rows) {
    const std::uint64_t delivered = row.progress ? row.progress->done_bytes.load() : 0;
    const std::uint64_t total = row.progress ? row.progress->total_bytes.load() : 0;
    if (now <= row.last_sample) continue;
    const double elapsed = std::chrono::duration<double>(now - row.last_sample).count();
    if (delivered > row.last_bytes) {
      row.last_step = delivered - row.last_bytes;
      row.rate = static_cast<double>(row.last_step) / elapsed;
      moved += row.last_step;
    } else if (delivered < row.last_bytes || (total > 0 && delivered >= total)) {
      // A count that fell was cleared for the receiver's next selection: what it holds now is new.
      if (delivered < row.last_bytes) moved += delivered;
      row.last_step = 0;
      row.rate = 0;
    } else {
      row.rate = std::min(row.rate, static_cast<double>(row.last_step) / elapsed);
      continue;  // the count stands still: its last move stays the measure
    }
    row.last_bytes = delivered;
    row.last_sample = now;
  }
  return moved;
}

std::shared_ptr<jobs::JobHandle> run_fanout_host(SessionRequest request, const asio::any_io_executor& executor,
                                                 FanoutSeams seams) {
  JobOptions options;
  options.security = request.options.security();
  options.progress_every = std::chrono::milliseconds(0);
  options.progress = request.progress;
  auto job = std::make_shared<TransferJob>(executor, std::move(options));
  auto abort = job->abort();
  job->start([request = std::move(request), seams = std::move(seams), abort]() mutable {
    return host(std::move(request), std::move(seams), abort);
  });
  return job;
}

}  // namespace quarn::gui
