/*
 * Serves several receivers by turning a session request into a fan-out job, and the job's reports
 * back into the window's status. run_fanout_host fills the lobby request and the job options and
 * hands them over with the window's hooks and a step to run first. The hooks follow the lobbies
 * and their receivers, while the job listener takes the progress samples and the final failure.
 * Both write through write_status with the request's epoch, and the lobby and the listener share
 * one SenderFlags object.
 */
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
#include "gui/transfer/status_fold.hpp"
#include "gui/transfer/status_writes.hpp"

namespace quarn::gui {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The window's hooks of the hosting: its texts as lobbies start and end, a row per receiver as it
// connects; the job's samples then bring each row's counts and rate.
FanoutHostingHooks window_hooks(const SessionRequest& r) {
  const std::string waiting = translate_or("status.waiting_receivers", "waiting for receivers…");
  FanoutHostingHooks hooks;
  // Each hook holds its own copy of the request, because it is called after this function has
  // returned.
  hooks.lobby_started = [r, waiting] {
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.state = SESSION_CONNECTED;
      s.route.clear();
      s.status_text = waiting;
      // The clock restarts with each lobby while the byte count below does not: after a lobby that
      // delivered 500 bytes, the next one starts at a new time but goes on from 500.
      s.started_at = std::chrono::steady_clock::now();
      // The count goes on over every lobby of the hosting.
      if (!s.fanout_bytes) s.fanout_bytes = 0;
    });
  };
  hooks.receiver = [r](FanoutReceiverSeen seen) {
    ReceiverRow row;
    row.tag = std::move(seen.tag);
    row.sas = std::move(seen.sas);
    row.relayed = seen.relayed;
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.status_text.clear();
      s.receivers.push_back(std::move(row));
    });
  };
  hooks.lobby_ended = [r](const Result<void>& ended, std::optional<std::chrono::milliseconds>) {
    // An error with the message "timeout" reads "reconnecting… (timeout)" in the fallback wording;
    // a lobby that ended without one gives no reason.
    const std::string text =
        ended ? translate_or("status.reconnecting", "reconnecting…")
              : translate_args("status.reconnecting_reason", "reconnecting… ({reason})", {{"reason", ended.error().message}});
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      // The next lobby adds a row for each receiver it sees, so rows kept here would show a
      // returning receiver twice.
      s.receivers.clear();
      s.state = SESSION_CONNECTING;
      s.status_text = text;
    });
  };
  return hooks;
}

}  // namespace

std::shared_ptr<jobs::JobHandle> run_fanout_host(SessionRequest request, const asio::any_io_executor& executor,
                                                 FanoutSeams seams) {
  // Owned jointly by the lobby request and the listener, which reads selections_done from it at
  // each progress sample.
  auto flags = std::make_shared<SenderFlags>();
  FanoutLobbyRequest lobby;
  lobby.signal_url = request.signal_url;
  lobby.room_code = request.code;
  lobby.options = connect_options(request.options, request.options.first_wait);
  lobby.catalog = request.files;
  lobby.ask = request.ask;  // the window's dialog, for each receiver's code
  lobby.flags = flags;
  lobby.codec_preference = request.options.compress_codec;
  lobby.level_preset = request.options.compress_level;
  lobby.rate_cap = request.options.bandwidth_limit;

  JobOptions options;
  options.security = request.options.security();
  options.progress = request.progress;  // the host's own record stays unfed: the rows carry the bytes
  options.listener = [r = request, flags](const jobs::JobEvent& event) {
    if (const auto* p = std::get_if<jobs::Progress>(&event)) {
      write_status(r.status, r.epoch, r.repaint,
                   [&](SessionStatus& s) { fold_fanout_progress(s, *p, flags->selections_done.load()); });
    } else if (const auto* finished = std::get_if<jobs::Finished>(&event)) {
      // A success or a cancel leaves the status as it stands. The error is read only once the
      // result is known to have failed.
      if (finished->result || finished->result.error().kind == ErrorKind::Cancelled) return;
      write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
        s.state = SESSION_FAILED;
        s.status_text = finished->result.error().message;
      });
    }
  };
  // The seeds are settled before the lobby takes its first receiver.
  auto before = [request]() { return settle_web_seeds(request); };
  return start_fanout_job(executor, std::move(lobby), window_hooks(request), std::move(options), std::move(seams),
                          std::move(before));
}

}  // namespace quarn::gui
