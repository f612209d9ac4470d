#include "core/on_strand.hpp"
#include "gui/transfer/join_session.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/job_pause.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "agent/session/establish.hpp"
#include "agent/session/sas.hpp"
#include "gui/app/offer_complete.hpp"
#include "gui/transfer/receive_hooks.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/transfer/status_fold.hpp"
#include "gui/transfer/status_writes.hpp"
#include "nat/route.hpp"

namespace quarn::gui {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The window's pause queue carries the file index of each pause action; the page resumes a paused
// file by asking for it again (its journal resumes it), so every action here is a pause. A pause
// while no file runs would stop whichever file starts next, so it is dropped. It runs on a strand of
// its own and waits on a timer the queue's bell cancels there, so a wait left when the runtime stops
// goes with the runtime.
asio::awaitable<void> forward_pause_actions(std::shared_ptr<PauseRequestQueue> from,
                                            std::shared_ptr<PauseQueue> pauses,
                                            std::shared_ptr<ProgressMeter> meter) {
  if (!from) {
    co_await until_cancelled();
    co_return;
  }
  // The bell reaches the wait only while it exists: the queue outlives the runtime in the window.
  struct Doorbell {
    asio::any_io_executor strand;
    asio::steady_timer timer;
    std::atomic<bool> rung{false};
  };
  const auto strand = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Doorbell>(strand, asio::steady_timer(strand, asio::steady_timer::time_point::max()));
  from->attach_bell([weak = std::weak_ptr(bell)] {
    auto b = weak.lock();
    if (!b) return;
    b->rung.store(true);
    asio::post(b->strand, [weak] {
      if (auto rung = weak.lock()) rung->timer.cancel();
    });
  });
  struct Detach {
    std::shared_ptr<PauseRequestQueue> queue;
    ~Detach() { queue->attach_bell({}); }
  } detach{from};
  for (;;) {
    bell->rung.store(false);
    while (from->try_pop())
      if (meter->active.load() != 0) pauses->push(PauseRequest{});
    if (from->finished()) {
      pauses->close_producers();
      co_await until_cancelled();
    }
    // A ring after the look above set the flag; one whose cancel already ran finds no wait to end.
    if (bell->rung.load()) continue;
    bell->timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await bell->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

// The session's own events as status writes: the connection as it is reached (its QUIC handle,
// which the job's RouteReached does not carry) and the host's catalog.
std::function<void(const SessionEvent&)> join_listener(const SessionRequest& r, const asio::any_io_executor& executor) {
  ConnectionHook connection{r.status, r.epoch, r.progress, r.repaint, r.options.lan, executor, {}};
  CatalogHook catalog{r.status, r.epoch, r.repaint};
  return [connection, catalog](const SessionEvent& event) {
    if (const auto* up = std::get_if<SessionConnected>(&event)) {
      ConnectionConnected c;
      const std::shared_ptr<std::atomic<bool>> relay_limited = up->relay_limited;
      c.route = up->label;
      c.connection = up->quic;
      c.relayed = up->relayed;
      c.transport = up->https ? 2 : 1;
      c.ipv6 = up->ipv6;
      on_connection_event(connection, c);
      write_status(connection.status, connection.epoch, connection.repaint, [&](SessionStatus& s) {
        s.sas = up->sas;
        s.relay_limited = relay_limited;
      });
    } else if (const auto* files = std::get_if<CatalogArrived>(&event)) {
      on_catalog(catalog, files->files);
    }
  };
}

// The job's events as status writes: each attempt and back-off, each stored file, and the end in
// state 3 (completing a person's offer) or 4 with the failure's text. A cancel is the disconnect's,
// which wrote its own state under a newer epoch.
jobs::JobListener join_job_listener(const SessionRequest& r, const asio::any_io_executor& executor) {
  ConnectionHook connection{r.status, r.epoch, r.progress, r.repaint, r.options.lan, executor, {}};
  FileReadyHook ready{r.progress, r.status, r.epoch, r.repaint};
  return [connection, ready, executor, signal_url = r.signal_url, peer = r.transfer_peer](const jobs::JobEvent& event) {
    if (const auto* c = std::get_if<jobs::Connecting>(&event)) {
      on_connection_event(connection, ConnectionAttempt{c->attempt});
    } else if (const auto* lost = std::get_if<jobs::ConnectionLost>(&event)) {
      const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::duration<double>(lost->delay_secs));
      on_connection_event(connection, ConnectionRetry{delay, lost->error});
    } else if (const auto* sample = std::get_if<jobs::Progress>(&event)) {
      write_status(connection.status, connection.epoch, connection.repaint,
                   [&](SessionStatus& s) { fold_progress(s, *sample, false); });
    } else if (const auto* saved = std::get_if<jobs::FileDone>(&event)) {
      on_file_ready(ready, saved->name);
    } else if (const auto* finished = std::get_if<jobs::Finished>(&event)) {
      const Result<void>& result = finished->result;
      if (!result && result.error().kind == ErrorKind::Cancelled) return;
      const bool wrote = write_status(connection.status, connection.epoch, connection.repaint, [&](SessionStatus& s) {
        s.state = result ? SESSION_DONE : SESSION_FAILED;
        if (!result) s.status_text = result.error().message;
        s.sas.clear();
        s.connection.reset();
      });
      if (result && wrote) (void)spawn_offer_complete(executor, signal_url, peer);
    }
  };
}

// Feeds the window's pause actions to the session until the job ends.
asio::awaitable<void> forward_until_done(std::shared_ptr<TransferJob> job, std::shared_ptr<PauseRequestQueue> from,
                                         std::shared_ptr<PauseQueue> pauses, std::shared_ptr<ProgressMeter> meter) {
  auto forwarding = forward_pause_actions(std::move(from), std::move(pauses), std::move(meter));
  auto ending = job->finished();
  (void)co_await on_strand(std::move(forwarding) || std::move(ending));
}

}  // namespace

ReconnectPolicy join_reconnect_policy() {
  ReconnectPolicy p;
  p.base_delay = std::chrono::seconds(1);
  p.max_delay = std::chrono::seconds(20);
  p.total_budget = std::chrono::nanoseconds(0);
  p.max_attempts = 12;
  return p;
}

std::shared_ptr<jobs::JobHandle> run_join_session(SessionRequest request, const asio::any_io_executor& executor,
                                                  JoinSeams seams) {
  SessionRequest& r = request;
  if (!r.progress) r.progress = std::make_shared<ProgressMeter>();
  JobOptions options;
  options.security = r.options.security();
  options.progress = r.progress;
  options.listener = join_job_listener(r, executor);

  // The code is compared in the window's own dialog.
  if (!seams.job.confirm) {
    seams.job.confirm = session_sas_step(r);
    seams.job.confirm_asks = static_cast<bool>(r.ask);
  }

  SessionReceiveRequest q;
  // No identity: the job makes one on the runtime, never on the frame's thread.
  q.options = connect_options(r.options, r.options.first_wait);
  q.signal_url = r.signal_url;
  q.room_code = r.code;
  q.policy = join_reconnect_policy();
  q.destination = r.dest_dir;
  if (r.file_requests) q.commands.selections = r.file_requests;
  q.listener = join_listener(r, executor);
  auto pauses = q.commands.pauses;

  // Over one path the receive runs on one of the runtime's own threads, as the host does; its
  // listeners still post to the window's updates through `executor`.
  const auto job_executor = transfer_job_executor(executor, r.options.multiconnect, r.options.transport);
  auto job = start_session_receive_job(job_executor, std::move(q), std::move(options), std::move(seams.job),
                                       std::move(seams.session));
  // On a strand of its own: the forward's doorbell is cancelled there.
  asio::co_spawn(asio::make_strand(executor), forward_until_done(job, r.pause_requests, pauses, r.progress),
                 asio::detached);
  return job;
}

}  // namespace quarn::gui
