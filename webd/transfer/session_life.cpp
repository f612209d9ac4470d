#include "webd/transfer/session_life.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "webd/events/event_stream.hpp"
#include "webd/state/session_registry.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// How long an aborted task may take to leave the wait it is in.
constexpr std::chrono::seconds STOP_BOUND{10};
constexpr std::chrono::milliseconds STOP_POLL{10};

void drop(SessionsState& s, const std::string& id) {
  s.entries.erase(id);
  s.last_events.erase(id);
  s.replays.erase(id);
  std::erase(s.started, id);
}

}  // namespace

asio::awaitable<void> start_session(const AppState& state, const asio::any_io_executor& executor, std::string id,
                                    SessionQueues queues, asio::awaitable<void> task,
                                    std::shared_ptr<SharedCatalog> catalog, std::shared_ptr<SenderFlags> host_flags) {
  {
    auto guard = co_await state.sessions->lock.lock();
    if (!guard) co_return;
    SessionsState& s = *state.sessions;
    std::vector<std::string> ended;
    for (const std::string& known : s.started) {
      const auto it = s.entries.find(known);
      if (it == s.entries.end() || !it->second.task || it->second.task->finished()) ended.push_back(known);
    }
    // `started` is oldest first.
    for (std::size_t i = 0; i + KEPT_ENDED < ended.size(); ++i) drop(s, ended[i]);
    s.started.push_back(id);
    if (catalog) s.entries[id].catalog = std::move(catalog);
    if (host_flags) s.entries[id].host_flags = std::move(host_flags);
  }
  co_await register_session(state, id, std::make_shared<SessionRecord>());
  co_await register_session_queues(state, id, queues);
  co_await register_session_task(state, id, SessionTask::spawn(executor, std::move(task)));
}

asio::awaitable<bool> end_session(const AppState& state, std::string id) {
  auto entry = co_await session_entry(state, id);
  if (!entry) co_return false;
  entry->queues.close();
  if (entry->task) {
    entry->task->abort();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + STOP_BOUND;
    while (!entry->task->finished() && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(STOP_POLL);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Records the task posted before it stopped are stored first, so none outlives the entry.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ProgressEvent last;
  {
    auto guard = co_await state.sessions->lock.lock();
    if (guard) {
      const auto it = state.sessions->last_events.find(id);
      if (it != state.sessions->last_events.end()) last = it->second;
    }
  }
  ProgressEvent final_record;
  final_record.transfer_id = id;
  final_record.role = last.role;
  final_record.state = "disconnected";
  broadcast_event(state, std::move(final_record));
  {
    auto guard = co_await state.sessions->lock.lock();
    if (guard) drop(*state.sessions, id);
  }
  co_return true;
}

}  // namespace quarn::webd
