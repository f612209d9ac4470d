#include "gui/transfer/session_driver.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/jobs/transfer_job.hpp"
#include "core/identity.hpp"
#include "gui/app/offer_complete.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/transfer/fanout_host.hpp"
#include "gui/transfer/join_session.hpp"
#include "gui/transfer/link_rates.hpp"
#include "gui/transfer/session_roles.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/transfer/status_writes.hpp"
#include "nat/route.hpp"

namespace quarn::gui {

namespace {

namespace asio = boost::asio;

// What the host's hooks share between ticks; one coroutine calls them, the mutex only keeps the
// record whole for whichever worker thread runs it.
struct HostState {
  std::mutex mu;
  LinkSampler links;
  std::uint64_t delivered = 0;
};

std::uint8_t transport_byte(jobs::RouteTransport t) { return t == jobs::RouteTransport::Https ? 2 : 1; }

// The job's events as status writes.
jobs::JobListener host_listener(const SessionRequest& r) {
  return [status = r.status, epoch = r.epoch, repaint = r.repaint, lan = r.options.lan](const jobs::JobEvent& event) {
    if (const auto* reached = std::get_if<jobs::RouteReached>(&event)) {
      write_status(status, epoch, repaint, [&](SessionStatus& s) {
        s.state = SESSION_CONNECTED;
        s.relayed = reached->relayed;
        s.transport = transport_byte(reached->transport);
        s.transport_kind = s.transport;
        s.ipv6 = reached->ipv6;
        s.lan = lan;
        s.sas = reached->sas;
        s.started_at = std::chrono::steady_clock::now();
      });
    } else if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) {
      const std::string text =
          translate_args("status.reconnecting_reason", "reconnecting… ({reason})", {{"reason", lost->error}});
      write_status(status, epoch, repaint, [&](SessionStatus& s) {
        s.state = SESSION_CONNECTING;
        s.status_text = text;
      });
    } else if (const auto* finished = std::get_if<jobs::Finished>(&event)) {
      // A cancel is the disconnect's, which wrote its own state under a newer epoch.
      if (!finished->result && finished->result.error().kind == ErrorKind::Cancelled) return;
      write_status(status, epoch, repaint, [&](SessionStatus& s) {
        s.state = finished->result ? SESSION_DONE : SESSION_FAILED;
        s.status_text = finished->result ? std::string() : finished->result.error().message;
        s.sas.clear();
      });
    }
  };
}

std::shared_ptr<jobs::JobHandle> run_host(SessionRequest r, const asio::any_io_executor& executor,
                                          HostJobSeams seams) {
  auto state = std::make_shared<HostState>();
  HostJobRequest request;
  request.room_code = r.code;
  request.signal_url = r.signal_url;
  request.options = connect_options(r.options, r.options.first_wait);
  request.first_wait = r.options.first_wait;
  request.later_wait = r.options.later_wait;
  request.catalog = r.files;
  request.codec_preference = r.options.compress_codec;
  request.level_preset = r.options.compress_level;
  request.rate_cap = r.options.bandwidth_limit;
  request.flags = r.host_flags;
  request.confirm = session_sas_step(r);

  HostJobHooks hooks;
  hooks.prepare = [r]() -> asio::awaitable<void> {
    auto settling = settle_web_seeds(r);
    co_await std::move(settling);
  };
  hooks.connected = [r, executor](const EstablishedSession& session) {
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.route = route_label(session);
      s.relay_limited = session.relay_limited;
      s.connection = session.conn ? session.conn->quic_connection() : nullptr;
    });
    asio::co_spawn(executor, public_address_task(r.progress), asio::detached);
  };
  hooks.tick = [r, state](const DataConn& conn) {
    std::vector<LinkRate> rates;
    {
      std::lock_guard lock(state->mu);
      rates = state->links.sample(conn.subflows(), std::chrono::steady_clock::now());
    }
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) { s.links = std::move(rates); });
  };
  hooks.receiver_left = [r, state, executor, one_receiver = is_person_to_person_code(r.code)](bool delivered) {
    std::uint64_t delivered_so_far = 0;
    {
      std::lock_guard lock(state->mu);
      state->links.clear();
      if (delivered) ++state->delivered;
      delivered_so_far = state->delivered;
    }
    // A person's delivery ends the hosting (the job's end writes done): no wait for another.
    const bool ends = one_receiver && delivered;
    const std::string text = translate_or("status.reconnecting", "reconnecting…");
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      if (delivered) ++s.completed_transfers;
      s.route.clear();
      s.links.clear();
      if (!ends) {
        s.state = SESSION_CONNECTING;
        s.status_text = text;
        s.started_at.reset();
      }
      s.sas.clear();
      s.connection.reset();
    });
    if (delivered_so_far != 0) (void)spawn_offer_complete(executor, r.signal_url, r.transfer_peer);
  };

  JobOptions options;
  options.listener = host_listener(r);
  options.security = r.options.security();
  options.progress_every = std::chrono::milliseconds(0);  // the window reads the meter itself
  options.progress = r.progress;
  return start_host_job(executor, std::move(request), std::move(options), std::move(hooks), std::move(seams));
}

}  // namespace

std::shared_ptr<jobs::JobHandle> run_send_session(SessionRequest request, const asio::any_io_executor& executor,
                                                  HostJobSeams seams) {
  if (request.role == SessionRole::Join) return run_join_session(std::move(request), executor);
  if (request.options.fanout) return run_fanout_host(std::move(request), executor);
  // The host over one path runs on one of the runtime's own threads, its hooks with it.
  const auto host_executor =
      transfer_job_executor(executor, request.options.multiconnect, request.options.transport);
  return run_host(std::move(request), host_executor, std::move(seams));
}

}  // namespace quarn::gui
