#pragma once
// What the session routes' tests share: a daemon in this process with a folder granted as the
// picker grants one, the page's view of its event stream, and reads of its registry.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "webd/picker/picker.hpp"

namespace quarn::webd::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` on `rt` and gives its result; the bound keeps a stuck task from hanging the test.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  auto f = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return f.get();
}

// The page's view: every event published or broadcast from the moment it was made, in order.
class PageView {
 public:
  explicit PageView(const AppState& state) : events_(state.sessions->events.subscribe()) {}
  // The first record of the transfer in `state` from now on; none past the bound.
  std::optional<ProgressEvent> wait_state(Runtime& rt, const std::string& id, const std::string& state,
                                          std::chrono::seconds bound = 180s) {
    return wait_for(rt, id, [&](const ProgressEvent& e) { return e.state == state; }, bound);
  }
  // The first record of the transfer that `pred` takes from now on; none past the bound.
  template <class Pred>
  std::optional<ProgressEvent> wait_for(Runtime& rt, const std::string& id, Pred pred,
                                        std::chrono::seconds bound = 180s) {
    return wait_any(rt, [&](const ProgressEvent& e) { return e.transfer_id == id && pred(e); }, bound, &id);
  }
  // The first record of any transfer that `pred` takes from now on; none past the bound. The
  // states seen are those of transfer `noted`, or of every transfer.
  template <class Pred>
  std::optional<ProgressEvent> wait_any(Runtime& rt, Pred pred, std::chrono::seconds bound = 180s,
                                        const std::string* noted = nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
      // A read that outlived an earlier wait's bound is still the one to take: a second one beside
      // it would race it for the next event, and the event the first took would be lost.
      if (!pending_) pending_ = asio::co_spawn(rt.executor(), events_.next(), asio::use_future);
      if (pending_->wait_until(give_up) != std::future_status::ready) return std::nullopt;
      auto e = pending_->get();
      pending_.reset();
      if (!e) return std::nullopt;
      if (auto* p = std::get_if<ProgressEvent>(&*e)) {
        if (!noted || p->transfer_id == *noted) seen_.push_back(p->state);
        if (pred(*p)) return *p;
      }
    }
    return std::nullopt;
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  Broadcast<WsEvent>::Receiver events_;
  std::optional<std::future<std::optional<WsEvent>>> pending_;  // a read still waiting for its event
  std::vector<std::string> seen_;
};

class SessionDaemon {
 public:
  SessionDaemon() {
    std::filesystem::create_directories(granted_);
    const std::string listing = granted_ + "\n";
    run_on(rt_, record_picked_items(daemon_.state(), picked_items_from_output(listing)));
  }
  // The registry may keep a session's QUIC handle, whose timers belong to the daemon's runtime:
  // it goes before the daemon does.
  ~SessionDaemon() {
    run_on(rt_, [](AppState s) -> asio::awaitable<void> {
      auto guard = co_await s.sessions->lock.lock();
      s.sessions->entries.clear();
    }(state()));
  }
  quarn::testing::InProcessDaemon& daemon() { return daemon_; }
  AppState& state() { return daemon_.state(); }
  Runtime& rt() { return rt_; }
  const std::string& work() const { return work_.path(); }
  // A folder the picker granted.
  const std::string& granted() const { return granted_; }

  // Adds paths to the picked ones, as a pick of them would.
  void pick(const std::vector<std::string>& paths) {
    std::string listing;
    for (const auto& p : paths) listing += p + "\n";
    run_on(rt_, record_picked_items(daemon_.state(), picked_items_from_output(listing)));
  }

  std::size_t entries() {
    return run_on(rt_, [](AppState s) -> asio::awaitable<std::size_t> {
      auto guard = co_await s.sessions->lock.lock();
      co_return s.sessions->entries.size() + s.sessions->last_events.size();
    }(state()));
  }
  bool known(const std::string& id) {
    return run_on(rt_, [](AppState s, std::string id) -> asio::awaitable<bool> {
      auto guard = co_await s.sessions->lock.lock();
      co_return s.sessions->entries.contains(id) || s.sessions->last_events.contains(id);
    }(state(), id));
  }
  // The session's task has returned (its last record goes out just before).
  bool task_finished(const std::string& id) {
    return run_on(rt_, [](AppState s, std::string id) -> asio::awaitable<bool> {
      auto guard = co_await s.sessions->lock.lock();
      const auto it = s.sessions->entries.find(id);
      co_return it != s.sessions->entries.end() && it->second.task && it->second.task->finished();
    }(state(), id));
  }

 private:
  Runtime rt_{2};
  quarn::testing::InProcessDaemon daemon_;
  quarn::testing::TempDir work_{"quarn-webd-sessions"};
  std::string granted_ = work_.path() + "/granted";
};

// A member of a JSON reply's object; empty when absent or not text.
inline std::string member(const std::string& body, const std::string& key) {
  auto v = json::parse(body);
  if (!v || !v->as_object()) return {};
  const json::Value* m = v->as_object()->find(key);
  return m && m->as_string() ? *m->as_string() : std::string();
}

}  // namespace quarn::webd::testing
