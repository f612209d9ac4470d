/*
 * Runs an accepted offer's transfer as a session and tells the hub when something has moved. Each
 * start function builds the session's parts and passes start_session a coroutine to run as the
 * session's task. The receiving side shares a byte counter with its job and reads it after the
 * receive ends, while the sending side has a separate task that polls the session record's
 * delivered count. Both paths finish in report_offer_completed, so one offer may be reported from
 * both ends.
 */
#include "webd/tags/tag_offer_transfers.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/tag_transfer.hpp"
#include "agent/send/compression_choice.hpp"
#include "agent/send/send.hpp"
#include "tag/operations.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/tags/tag_identity.hpp"
#include "webd/transfer/host_runner.hpp"
#include "webd/transfer/session_life.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

// The arguments are taken by value because run_offer_receive spawns this detached: the frame has
// to own them once the caller is gone.
asio::awaitable<void> report_offer_completed(AppState state, std::string offer_id) {
  const tag::TagClient client = state.tag->client.get(state.signal_url);
  auto op = tag::complete_offer(client, offer_id);
  auto done = co_await std::move(op);
  // Both sides report; the later one finds the offer closed already, which is no failure.
  if (!done && !tag::offer_not_open(done.error()))
    tag_line(*state.tag, "[tag] offer_complete failed: " + done.error().display());
}

asio::awaitable<void> run_offer_receive(AppState state, ReceiveJob job, std::string offer_id) {
  const auto executor = co_await asio::this_coro::executor;
  // The page ends a receive with Disconnect once the files are in, which aborts this task: what
  // was stored is counted apart from the session, and the report needs no further wait here.
  auto stored = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Attached before the job is moved into handle_receive; the handle kept here is what can still
  // be read afterwards.
  job.stored_bytes = stored;
  auto receiving = handle_receive(state, std::move(job));
  try {
    co_await std::move(receiving);
  } catch (const boost::system::system_error& aborted) {
    // Only the abort is swallowed. Another error leaves the coroutine here, so a receive that
    // failed after storing bytes sends no completion.
    if (aborted.code() != asio::error::operation_aborted) throw;
  }
  if (stored->load() == 0) co_return;
  // Beside the session, not in it: a page that ends the session as its receive finishes would
  // otherwise cut the report off in mid-request.
  asio::co_spawn(executor, report_offer_completed(std::move(state), std::move(offer_id)), asio::detached);
}

asio::awaitable<void> start_offer_receive(const AppState& state, const asio::any_io_executor& executor,
                                          OfferReceive receive) {
  ReceiveJob job;
  job.transfer_id = receive.transfer_id;
  job.signal_url = state.signal_url;
  job.room_code = std::move(receive.room);
  job.destination = std::move(receive.destination);
  job.options = tag_transfer_options();
  // Copied out first, because the job is moved into the task in the next statement.
  SessionQueues queues{job.commands.selections, job.commands.pauses};
  auto starting = start_session(state, executor, receive.transfer_id, std::move(queues),
                                run_offer_receive(state, std::move(job), std::move(receive.offer_id)));
  co_await std::move(starting);
}

asio::awaitable<void> run_offer_send(AppState state, std::string transfer_id, std::string room,
                                     std::shared_ptr<SharedCatalog> catalog, std::shared_ptr<SenderFlags> flags) {
  HostSession session;
  session.transfer_id = std::move(transfer_id);
  session.room_code = std::move(room);
  session.signal_url = state.signal_url;
  session.options.connect = tag_transfer_options();
  session.compression = compress_from_env();
  session.catalog = std::move(catalog);
  session.flags = std::move(flags);
  auto hosting = run_host_session(state, std::move(session));
  co_await std::move(hosting);
}

asio::awaitable<void> watch_offer_completion(AppState state, std::string transfer_id, std::string offer_id,
                                             OfferWatchTiming timing) {
  // The loop sleeps before it looks, and checks the deadline before the lookup. With the defaults
  // the first lookup comes after 2 s and the 21,600th wake falls at or past 12 h, so at most
  // 21,599 lookups are made.
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(timing.every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || std::chrono::steady_clock::now() >= deadline) co_return;
    auto finding = find_session_entry(state, transfer_id);
    // A session that is not found counts as nothing delivered yet and polling goes on. The record
    // is held for one round only, so the watcher does not keep it alive while it sleeps.
    const std::shared_ptr<SessionRecord> record = co_await std::move(finding);
    if (record && record->delivered.load() > 0) break;
  }
  auto reporting = report_offer_completed(state, std::move(offer_id));
  co_await std::move(reporting);
}

asio::awaitable<void> start_offer_send(const AppState& state, const asio::any_io_executor& executor, OfferSend send,
                                       OfferWatchTiming timing) {
  // One flags object goes to both the session's registration and its host task, as the catalog
  // does, so both sides work on the same state.
  auto flags = std::make_shared<SenderFlags>();
  auto starting = start_session(state, executor, send.transfer_id, SessionQueues{},
                                run_offer_send(state, send.transfer_id, std::move(send.room), send.catalog, flags),
                                send.catalog, flags);
  co_await std::move(starting);
  // Spawned after start_session has finished, so the watcher does not poll for a session still
  // being registered. The ids can be moved now because this is their last use.
  asio::co_spawn(executor, watch_offer_completion(state, std::move(send.transfer_id), std::move(send.offer_id), timing),
                 asio::detached);
}

}  // namespace quarn::webd
