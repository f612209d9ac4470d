#include "agent/jobs/session_receive.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/transfer_abort.hpp"
#include "agent/jobs/until_cancelled.hpp"
#include "agent/sink/sink.hpp"
#include "nat/route.hpp"
#include "core/on_strand.hpp"
#include "transport/data_conn.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

using Listener = std::function<void(const SessionEvent&)>;
using Wake = detail::AsyncQueue<bool>;


// Selections taken from the session's queue that no connection took yet: the next one gets them
// first, in order. Before them it is asked again for the files an earlier connection took and did
// not settle (it broke while on them or before reaching them), which their journals resume.
struct Carry {
  std::mutex mu;
  std::deque<Selection> pending;
  std::vector<std::uint32_t> outstanding;

  // Marks the selection's files as taken, before the connection can settle any of them; gives
  // back the ones it added, for `untake` when the connection did not take the selection after all.
  // The speed test's selection is no file.
  Selection taken(const Selection& s) {
    std::lock_guard lock(mu);
    Selection added;
    for (std::uint32_t i : s)
      if (i != SPEED_TEST_SELECTION && std::find(outstanding.begin(), outstanding.end(), i) == outstanding.end()) {
        outstanding.push_back(i);
        added.push_back(i);
      }
    return added;
  }
  void untake(const Selection& added) {
    std::lock_guard lock(mu);
    for (std::uint32_t i : added) std::erase(outstanding, i);
  }
  void settled(std::uint32_t index) {
    std::lock_guard lock(mu);
    std::erase(outstanding, index);
  }
  Selection unsettled() {
    std::lock_guard lock(mu);
    return outstanding;
  }
};

class Hooks final : public ReceiveHooks {
 public:
  Hooks(Listener listener, std::shared_ptr<ProgressMeter> meter, std::filesystem::path root,
        std::shared_ptr<Carry> carry)
      : listener_(std::move(listener)), meter_(std::move(meter)), root_(std::move(root)), carry_(std::move(carry)) {}
  void on_file_settled(std::uint32_t index) override { carry_->settled(index); }
  void on_catalog(const std::vector<FileManifest>& files) override {
    if (listener_) listener_(CatalogArrived{files});
  }
  void on_file_ready(const std::filesystem::path& final_path) override {
    if (!listener_) return;
    auto rel = final_path.lexically_relative(root_);
    FileReady ready;
    ready.name = (rel.empty() || *rel.begin() == "..") ? final_path.filename().string() : rel.string();
    ready.bytes = meter_->last_file_bytes.load();
    ready.elapsed_ms = meter_->last_file_ms.load();
    listener_(ready);
  }

 private:
  Listener listener_;
  std::shared_ptr<ProgressMeter> meter_;
  std::filesystem::path root_;
  std::shared_ptr<Carry> carry_;
};

asio::awaitable<void> forward_selections(std::shared_ptr<SelectionQueue> from, std::shared_ptr<Carry> carry,
                                         std::shared_ptr<SelectionQueue> to, std::shared_ptr<PauseQueue> pauses) {
  auto wake = Wake::create();
  from->attach_bell([wake] { wake->push(true); });
  if (Selection again = carry->unsettled(); !again.empty()) {
    bool taken = false;
    try {
      taken = co_await to->push(std::move(again));
    } catch (const std::exception&) {
      // Cancelled while waiting for room: the connection is over, and the files stay unsettled.
    }
    if (!taken) {
      co_await until_cancelled();
      co_return;
    }
  }
  for (;;) {
    // Rings that came before this look are spent by it; one that comes after wakes the wait below.
    while (wake->try_pop()) {
    }
    std::optional<Selection> item;
    {
      std::lock_guard lock(carry->mu);
      if (!carry->pending.empty()) {
        item = std::move(carry->pending.front());
        carry->pending.pop_front();
      }
    }
    if (!item) item = from->try_pop();
    if (item) {
      bool taken = false;
      const Selection added = carry->taken(*item);
      try {
        taken = co_await to->push(*item);
      } catch (const std::exception&) {
        // Cancelled while waiting for room: the connection is over.
      }
      if (!taken) {
        carry->untake(added);
        std::lock_guard lock(carry->mu);
        carry->pending.push_front(std::move(*item));
        co_await until_cancelled();
        co_return;
      }
      continue;
    }
    if (from->finished()) {
      // Nobody selects any more: the connection pauses once and ends with its transfer.
      pauses->push(PauseRequest{});
      to->close_producer();
      co_await until_cancelled();
      co_return;
    }
    co_await wake->wait();
  }
}

asio::awaitable<void> forward_pauses(std::shared_ptr<PauseQueue> from, std::shared_ptr<PauseQueue> to) {
  for (;;) {
    while (auto p = from->try_pop()) to->push(*p);
    if (from->finished()) break;  // nobody pauses any more; selections still go on
    co_await from->wait();
  }
  co_await until_cancelled();
}

ReceiveLoop session_loop(SessionReceiveRequest& r, SessionReceiveSeams seams) {
  auto sink = std::make_shared<FolderSink>(r.destination);
  auto carry = std::make_shared<Carry>();
  auto hooks = std::make_shared<Hooks>(r.listener, r.meter, r.destination, carry);
  auto run = seams.run_session ? seams.run_session
                               : [](ReceiveSessionArgs a) { return run_receive_session(std::move(a)); };
  return [sink, carry, hooks, run, selections = r.commands.selections, pauses = r.commands.pauses, abort = r.abort](
             EstablishedSession session, std::shared_ptr<ProgressMeter> meter) -> asio::awaitable<ReceiveLoopResult> {
    using namespace asio::experimental::awaitable_operators;
    ReceiveSessionArgs a;
    a.conn = session.conn;
    a.sink = sink;
    a.hooks = hooks;
    a.selections = std::make_shared<SelectionQueue>(CONNECTION_SELECTIONS);
    a.pauses = PauseQueue::create();
    a.progress = std::move(meter);
    // The job's cancel tells the sender on this connection's control stream.
    a.publish_control = [abort, conn = session.conn](ControlErrorWriter writer) -> std::shared_ptr<void> {
      if (!abort) return nullptr;
      return std::make_shared<TransferAbort::Scope>(abort, AbortTarget{conn, std::move(writer)});
    };
    auto forwarding = forward_selections(selections, carry, a.selections, a.pauses) && forward_pauses(pauses, a.pauses);
    auto receiving = run(a);
    // On one strand: a raw race on the pool's threads can have its side end while the other is armed.
    auto race = on_strand(std::move(receiving) || std::move(forwarding));
    auto first = co_await std::move(race);
    // The forwards never end of themselves.
    Result<void> ended = first.index() == 0 ? std::move(std::get<0>(first)) : Result<void>{};
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::vector<std::string>{};
  };
}

}  // namespace

asio::awaitable<Result<void>> receive_with_reconnect(SessionReceiveRequest request, ReceiveJobSeams seams,
                                                     SessionReceiveSeams session_seams) {
  if (!request.meter) request.meter = std::make_shared<ProgressMeter>();
  if (!request.identity) {
    auto made = make_self_signed_cert();
    if (!made) co_return std::unexpected(std::move(made.error()).context("identity"));
    request.identity = std::move(*made);
  }
  Listener listener = request.listener;
  ReceiveJobRequest r;
  r.room_code = request.room_code;
  r.options = request.options;
  r.signal_url = request.signal_url;
  r.identity = std::move(*request.identity);
  r.policy = request.policy;
  r.target.destination = request.destination;
  r.progress = request.meter;
  r.abort = request.abort;
  r.close_when_done = true;
  r.rules.confirm_first_only = true;
  r.rules.retry_wait_cap = std::chrono::duration_cast<std::chrono::milliseconds>(RETRY_PEER_WAIT);
  r.rules.long_policy = persistent_reconnect_policy();
  r.rules.on_connected = [listener](const EstablishedSession& s) {
    if (!listener) return;
    SessionConnected c;
    c.sas = s.sas;
    c.quic = s.conn ? s.conn->quic_connection() : nullptr;
    c.relayed = s.relayed;
    c.https = s.transport == RouteTransport::Https;
    c.ipv6 = s.ipv6 == PathIpv6::Yes;
    c.label = route_label(s);
    c.relay_limited = s.relay_limited;
    listener(c);
  };
  ReceiveLoop loop = session_loop(request, std::move(session_seams));
  seams.make_loop = [loop](const ReceiveTarget&) { return loop; };
  auto reporter = std::make_shared<jobs::JobReporter>([listener](const jobs::JobEvent& event) {
    if (!listener) return;
    if (const auto* e = std::get_if<jobs::Connecting>(&event)) listener(*e);
    else if (const auto* e = std::get_if<jobs::ConnectionLost>(&event)) listener(*e);
    else if (const auto* e = std::get_if<jobs::Notice>(&event)) listener(*e);
  });
  auto running = run_receive_job(std::move(r), std::move(seams), std::move(reporter));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return Result<void>{};
}

}  // namespace quarn
