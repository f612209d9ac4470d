#include "agent/jobs/fanout_lobby.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/jobs/transfer_abort.hpp"
#include "agent/send/fanout.hpp"
#include "core/digest.hpp"
#include "core/on_strand.hpp"
#include "nat/room.hpp"

namespace quarn {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One receiver's sender session, on a strand of its own so that the lobby can stop it from
// wherever the lobby runs (a cancellation signal is emitted on the strand of what it cancels).
struct ReceiverTask {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  // The session's connection and control writer while it runs, so a stop can tell the receiver.
  std::shared_ptr<TransferAbort> abort = std::make_shared<TransferAbort>();

  void stop() const {
    asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  // Tells a receiver whose selection is not delivered whole that the transfer is cancelled (as a
  // one-receiver host's stop does), then stops the session.
  void cancel() const {
    asio::co_spawn(
        strand,
        [abort = abort, signal = signal]() -> asio::awaitable<void> {
          auto telling = abort->abort();
          co_await std::move(telling);
          signal->emit(asio::cancellation_type::terminal);
        },
        asio::detached);
  }
};

// The sessions a lobby started; the ones still running are stopped when the lobby goes: told of
// the cancel when the hosting itself was stopped, and otherwise (the hub's connection lost) only
// cut, so their receivers wait for the next lobby.
class Receivers {
 public:
  ~Receivers() {
    for (const ReceiverTask& t : tasks_) {
      if (cancelled_) t.cancel();
      else t.stop();
    }
  }
  // The lobby ends on its own: its receivers are not told of a cancel.
  void ending() { cancelled_ = false; }
  void start(const asio::any_io_executor& executor, FanoutArgs args) {
    ReceiverTask task{asio::make_strand(executor)};
    args.publish_stop = [abort = task.abort](std::shared_ptr<const DataConn> conn, ControlErrorWriter writer) -> std::shared_ptr<void> {
      return std::make_shared<TransferAbort::Scope>(abort, AbortTarget{std::move(conn), std::move(writer)});
    };
    // The session's frames clear their hold on the slot as they finish, so the signal that owns the
    // slot lives as long as the session does (the completion holds it), not only as long as the
    // lobby's record of the task: a lobby that stops its receivers as it goes is gone before they are.
    asio::co_spawn(task.strand, fanout_receiver_session(std::move(args)),
                   asio::bind_cancellation_slot(task.signal->slot(), [done = task.done, signal = task.signal](
                                                                         std::exception_ptr) { done->store(true); }));
    tasks_.push_back(std::move(task));
  }
  void reap() {
    std::erase_if(tasks_, [](const ReceiverTask& t) { return t.done->load(); });
  }

 private:
  std::vector<ReceiverTask> tasks_;
  bool cancelled_ = true;  // until the lobby says it ends on its own
};

}  // namespace

asio::awaitable<Result<void>> run_fanout_lobby(FanoutLobbyRequest request, FanoutReceiverCallback on_receiver,
                                               FanoutLobbySeams seams) {
  if (!seams.join)
    seams.join = [](std::string url, std::string code) {
      return join_signal_room(std::move(url), std::move(code), Role::Sender, true);
    };
  if (!seams.dial) seams.dial = fanout_dial;
  if (!request.catalog) request.catalog = new_shared_catalog();
  if (!request.flags) request.flags = std::make_shared<SenderFlags>();
  const auto executor = co_await asio::this_coro::executor;

  auto joining = seams.join(request.signal_url, request.room_code);
  Result<SignalClient> joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  SignalClient client = std::move(*joined);
  if (request.joined) request.joined();

  auto context = std::make_shared<FanoutSendContext>();
  context->catalog = request.catalog;
  context->flags = request.flags;
  context->room_code = request.room_code;
  context->codec_preference = request.codec_preference;
  context->level_preset = request.level_preset;
  context->rate_cap = request.rate_cap;
  if (request.ask)
    context->confirm = [ask = request.ask, security = request.options.security](SasPrompt p) {
      return confirm_sas_via(std::move(p), security, ask);
    };

  ConnectOptions options = request.options;
  const std::chrono::milliseconds longest = FANOUT_RECEIVER_WAIT;
  options.signal_timeout = std::min(options.signal_timeout.value_or(longest), longest);
  // The set-up's lines go where the receiver sessions' lines go, without their line feed.
  std::function<void(const std::string&)> notice;
  if (request.print)
    notice = [print = request.print](const std::string& line) {
      print(std::string_view(line).substr(0, line.ends_with('\n') ? line.size() - 1 : line.size()));
    };
  FanoutConnect connect = [dial = seams.dial, options, url = request.signal_url, identity = request.identity,
                           notice](std::string room) {
    return dial(FanoutDial{options, url, std::move(room), identity, notice});
  };

  auto channel = FanoutChannel::create();
  const FanoutEventSender events(channel);
  Receivers receivers;
  // Reads the hub's refusals the way the room join does ("signal: ...", with their kinds).
  PeerWait refusals(Role::Sender, request.room_code, SetupClock::time_point::max());
  for (;;) {
    while (auto arrived = channel->try_pop())
      if (on_receiver) on_receiver(FanoutReceiverSeen{short_hash_hex(arrived->tag), arrived->sas, arrived->progress, arrived->delivered,
                                      arrived->relayed});
    receivers.reap();

    auto next_event = recv_signal(client);
    auto next_receiver = channel->wait();
    auto first = co_await on_strand(std::move(next_event) || std::move(next_receiver));
    if (first.index() == 1) continue;
    const std::optional<SignalEvent>& event = std::get<0>(first);
    if (!event) {
      // A hub that went leaves the receivers to find the next lobby; a stop of the hosting (the
      // lobby's wait cancelled) tells them.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) receivers.ending();
      co_return fail(ErrorKind::Closed, std::string(FANOUT_LOBBY_LOST_TEXT));
    }
    if (const auto* assigned = std::get_if<signal_events::Assigned>(&*event)) {
      // Only a sub-room of this code is followed: the hub names it, and nothing else is ours to join.
      if (!is_sub_room_of(assigned->room, request.room_code)) continue;
      FanoutArgs args;
      args.receiver_room = assigned->room;
      args.establish = connect;
      args.context = context;
      args.events = events;
      args.print = request.print;
      receivers.start(executor, std::move(args));
    } else if (std::holds_alternative<signal_events::Error>(*event)) {
      auto step = refusals.on_event(*event, SetupClock::now());
      if (auto* refusal = std::get_if<Error>(&step)) {
        receivers.ending();
        co_return std::unexpected(std::move(*refusal));
      }
    }
  }
}

}  // namespace quarn
