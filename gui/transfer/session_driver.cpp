#include "gui/transfer/session_driver.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/jobs/transfer_job.hpp"
#include "core/identity.hpp"
#include "gui/app/offer_complete.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/transfer/fanout_host.hpp"
#include "gui/transfer/join_session.hpp"
#include "gui/transfer/session_roles.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/transfer/status_fold.hpp"
#include "gui/transfer/status_writes.hpp"
#include "nat/route.hpp"

namespace quarn::gui {

namespace {

namespace asio = boost::asio;

// The job's events folded into the status; a delivery completes the person's offer.
jobs::JobListener host_listener(const SessionRequest& r, const asio::any_io_executor& executor) {
  const HostFold fold{r.options.lan, is_person_to_person_code(r.code)};
  return [r, executor, fold, delivered = std::make_shared<std::atomic<std::uint64_t>>(0)](const jobs::JobEvent& event) {
    // A cancel is the disconnect's, which wrote its own state under a newer epoch.
    if (const auto* finished = std::get_if<jobs::Finished>(&event);
        finished && !finished->result && finished->result.error().kind == ErrorKind::Cancelled)
      return;
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) { fold_host_event(s, event, fold); });
    if (const auto* left = std::get_if<jobs::PeerLeft>(&event)) {
      if (left->delivered) delivered->fetch_add(1);
      if (delivered->load() != 0) (void)spawn_offer_complete(executor, r.signal_url, r.transfer_peer);
    }
  };
}

std::shared_ptr<jobs::JobHandle> run_host(SessionRequest r, const asio::any_io_executor& executor,
                                          HostJobSeams seams) {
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
  // The window keeps the connection's handle for its own figures, and the relay's throttle flag.
  hooks.connected = [r, executor](const EstablishedSession& session) {
    write_status(r.status, r.epoch, r.repaint, [&](SessionStatus& s) {
      s.relay_limited = session.relay_limited;
      s.connection = session.conn ? session.conn->quic_connection() : nullptr;
    });
    asio::co_spawn(executor, public_address_task(r.progress), asio::detached);
  };

  JobOptions options;
  options.listener = host_listener(r, executor);
  options.security = r.options.security();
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
