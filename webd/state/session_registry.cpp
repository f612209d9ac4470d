/*
 * Starts session tasks that can be stopped from any thread, and keeps each session's parts in one
 * entry of the shared, lock-guarded map under its id. The register calls create the entry on first
 * use, so a session's parts may arrive in any order. Handing in a second task stops the first.
 * Lookups give back shared pointers, so what a caller received stays alive after the lock is
 * released.
 */
#include "webd/state/session_registry.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quarn::webd {

namespace asio = boost::asio;

std::shared_ptr<SessionTask> SessionTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  // The constructor is private, out of std::make_shared's reach, hence the plain new.
  auto handle = std::shared_ptr<SessionTask>(new SessionTask(asio::make_strand(executor)));
  // Spawned from the strand, so the slot is bound there before any abort can be posted behind it.
  asio::post(handle->strand_, [strand = handle->strand_, signal = handle->signal_, finished = handle->finished_,
                               task = std::move(task)]() mutable {
    // The completion handler holds the signal as well, so the slot outlives the task even if the
    // last SessionTask handle is dropped while it runs.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal, finished](std::exception_ptr) {
                     // Reached whether the task returned, threw or was cancelled; the exception
                     // itself is not kept.
                     finished->store(true);
                   }));
  });
  return handle;
}

void SessionTask::abort() const {
  asio::post(strand_, [signal = signal_, finished = finished_] {
    // Tested on the strand, not in the caller, so a task that ends before this runs gets no
    // signal.
    if (!finished->load()) signal->emit(asio::cancellation_type::terminal);
  });
}

// The coroutine keeps `state` as a reference, so the caller's AppState must outlive the wait for
// the lock; `id` is its own copy.
asio::awaitable<void> register_session(const AppState& state, std::string id, std::shared_ptr<SessionRecord> record) {
  auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return;
  state.sessions->entries[std::move(id)].record = std::move(record);
}

asio::awaitable<void> register_session_queues(const AppState& state, std::string id, SessionQueues queues) {
  auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return;
  state.sessions->entries[std::move(id)].queues = std::move(queues);
}

asio::awaitable<void> register_session_task(const AppState& state, std::string id, std::shared_ptr<SessionTask> task) {
  std::shared_ptr<SessionTask> replaced;
  {
    auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return;
    replaced = std::exchange(state.sessions->entries[std::move(id)].task, std::move(task));
  }
  // Null on a session's first task. Passing the handle already stored would abort that very task,
  // so each call needs a new one.
  if (replaced) replaced->abort();
}

asio::awaitable<void> register_progress_meter(const AppState& state, std::string id,
                                              std::shared_ptr<ProgressMeter> meter) {
  auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return;
  state.sessions->entries[std::move(id)].meter = std::move(meter);
}

asio::awaitable<void> register_session_connection(const AppState& state, std::string id,
                                                  std::shared_ptr<QuicConnection> quic, bool relayed) {
  auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return;
  auto& entry = state.sessions->entries[std::move(id)];
  // Both are set under one lock, so a copied entry never pairs one connection with another's
  // relayed flag.
  entry.quic = std::move(quic);
  entry.relayed = relayed;
}

asio::awaitable<std::shared_ptr<SessionRecord>> find_session_entry(const AppState& state, std::string id) {
  auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return nullptr;
  const auto it = state.sessions->entries.find(id);
  if (it == state.sessions->entries.end()) co_return nullptr;
  // Also null when the entry was created by another register call and has no record yet.
  co_return it->second.record;
}

asio::awaitable<std::optional<SessionEntry>> session_entry(const AppState& state, std::string id) {
  auto guard = co_await state.sessions->lock.lock();
  if (!guard) co_return std::nullopt;
  const auto it = state.sessions->entries.find(id);
  if (it == state.sessions->entries.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace quarn::webd
