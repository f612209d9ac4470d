// The FEC sender: up to four workers encode first sendings ahead and send them inside a window of three
// unacknowledged chunks, with the repair FecNacks showed recent chunks lacked, while the control
// loop takes Ack, FecNack and Done as they come and one repair task answers the FecNacks. The
// helpers run on a strand of their own and tell the loop through one event channel, which it serves
// oldest first.

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/control/control_reads.hpp"
#include "agent/control/control_records.hpp"
#include "agent/fec/fec.hpp"
#include "agent/loop/pacer.hpp"
#include "core/async/doorbell.hpp"
#include "core/async/event_channel.hpp"
#include "core/proto.hpp"
#include "core/runtime.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

// Datagrams handed to the connection at one turn at most; the stop test runs between runs.
constexpr std::size_t FEC_SEND_RUN = 64;

// Places handed out in the order of the chunks' tickets (their order in the queue), `count` at a
// time; each worker waits on a bell of its own, so only the chunk next in order is woken. The send
// window is one (a place per unacknowledged chunk, freed by any Ack), the turn at handing first
// sendings to the connection another (one place).
class OrderedPlaces {
 public:
  explicit OrderedPlaces(std::uint32_t count) : free_(count) {}

  // False once closed.
  asio::awaitable<bool> acquire(std::uint64_t ticket, std::shared_ptr<Doorbell> bell) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) {
          waiting_.erase(ticket);
          co_return false;
        }
        if (ticket == next_ && free_ > 0) {
          waiting_.erase(ticket);
          --free_;
          ++next_;
          wake_next();
          co_return true;
        }
        waiting_[ticket] = bell;
      }
      co_await bell->wait();
    }
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++free_;
    wake_next();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& entry : waiting_) entry.second->ring();
  }

 private:
  // Caller holds the lock; a ring is posted to its waiter, never run here.
  void wake_next() {
    if (free_ == 0) return;
    if (auto it = waiting_.find(next_); it != waiting_.end()) it->second->ring();
  }

  std::mutex mutex_;
  std::uint32_t free_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
  std::map<std::uint64_t, std::shared_ptr<Doorbell>> waiting_;
};

struct SenderState {
  FecSendArgs args;
  std::uint32_t repairs = 2;
  std::uint32_t drop_every = 0;
  // Chunks are encoded ahead of their places, several at once, yet take their places in the window
  // and their turns at the connection in the queue's order (a short last chunk encoded first
  // would go ahead of the rest). One after another at the connection, not side by side: handed
  // over together, the window's chunks all came to their ends at once, and one that came up short
  // had no datagrams of others behind it to show it was sent through, so it waited for the
  // receiver's next tick to be asked for, and the window with it. In turn, each chunk's end is
  // followed by the next one's datagrams, and its repair overlaps them.
  // One chunk at most is encoded ahead of the window: its repair count is the gauge's when it is
  // encoded, and more chunks ahead would miss what the latest FecNacks showed.
  OrderedPlaces window{FEC_WINDOW};
  OrderedPlaces ahead{FEC_WINDOW + 1};
  OrderedPlaces turn{1};
  std::uint64_t tickets = 0;  // handed out with the chunks, under the queue's lock
  FecRepairLedger ledger;
  FecRepairGauge gauge;
  std::atomic<bool> aborted{false};

  // Chunks of the file's queue at the start, and those already counted in the meter: a worker
  // counts its chunk once sent, and the receiver's `Done` counts whatever no worker got to, so the
  // meter holds the whole file when the call returns.
  std::mutex counted_mutex;
  std::vector<std::uint64_t> queued;
  std::unordered_set<std::uint64_t> counted;

  void count_chunk(std::uint64_t index) {
    {
      std::lock_guard lock(counted_mutex);
      if (!counted.insert(index).second) return;
    }
    const std::uint64_t length = fec_chunk_length(args.manifest, index);
    args.meter->done_chunks.fetch_add(1);
    args.meter->done_bytes.fetch_add(length);
    args.meter->session_bytes.fetch_add(length);
    args.meter->transferred_bytes.fetch_add(length);
  }
  void count_all_queued() {
    for (std::uint64_t index : queued) count_chunk(index);
  }

  // What the FecNacks ask for, answered by the repair task; rung when an ask comes or the file ends.
  FecRepairAsks asks;
  Doorbell repair_bell;

  // What the control loop is told: a worker's or the repair task's end (success: a worker ran out
  // of chunks), and the one outstanding frame read.
  struct HelperEnded {
    Result<void> outcome;
  };
  using LoopEvent = std::variant<HelperEnded, IoResult<ControlFrame>>;
  EventChannel<LoopEvent> events;
  std::mutex mutex;
  bool turn_over = false;  // the loop has ended: a frame read now stays with the control reads

  void post(Result<void> outcome) { events.push(HelperEnded{std::move(outcome)}); }
};

// Blocking encode or repair work on the pool: work that left no result fails as `what`, a failed
// read keeps its own error, named by `context`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(F f, std::string what, std::string context) {
  using R = std::invoke_result_t<F>;
  auto running = spawn_blocking([f = std::move(f)]() mutable { return Result<R>(std::in_place, f()); }, what,
                                ErrorKind::Other);
  auto ran = co_await std::move(running);
  if (!ran) co_return R(std::unexpected(std::move(ran.error())));
  if (!*ran) co_return R(std::unexpected(std::move(ran->error()).context(context)));
  co_return std::move(*ran);
}

void request_frame(const asio::any_io_executor& ex, const std::shared_ptr<SenderState>& s) {
  s->args.control_reads->request(ex, [s](const IoResult<ControlFrame>& frame) {
    // Pushed under the lock, so a loop that has ended finds it in the channel when it leaves.
    std::lock_guard lock(s->mutex);
    if (s->turn_over) return false;
    s->events.push(frame);
    return true;
  });
}

// However the loop ends, the next turn at the control stream gets a frame this one did not take.
struct LeaveControl {
  std::shared_ptr<SenderState> s;
  ~LeaveControl() {
    std::optional<IoResult<ControlFrame>> untaken;
    {
      std::lock_guard lock(s->mutex);
      s->turn_over = true;
      while (auto e = s->events.try_next())
        if (auto* frame = std::get_if<IoResult<ControlFrame>>(&*e)) untaken = std::move(*frame);
    }
    s->args.control_reads->release();
    if (untaken) s->args.control_reads->put_back(std::move(*untaken));
  }
};

asio::awaitable<void> fec_worker(std::shared_ptr<SenderState> s) {
  const FecSendArgs& a = s->args;
  auto bell = std::make_shared<Doorbell>();  // this worker's wake-up at its place in line
  for (;;) {
    // The chunk is taken and encoded before its place in the window: the encoding (a solve per
    // block, tens of milliseconds a chunk) then overlaps the chunks in flight instead of starting
    // only once an Ack freed a place, which left the path idle for it in every round of the window.
    std::optional<std::uint64_t> index;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(a.queue->mutex);
      if (!a.queue->indices.empty()) {
        index = a.queue->indices.front();
        a.queue->indices.pop_front();
        ticket = s->tickets++;
      }
    }
    if (!index) {
      s->post(Result<void>{});
      co_return;
    }
    if (!co_await s->ahead.acquire(ticket, bell)) co_return;  // closed: the file has ended
    // A chunk past the file fails in the read below, with the file's R.
    std::uint32_t repairs = s->repairs;
    if (auto params = raptorq::object_params(fec_chunk_length(a.manifest, *index)); params && params->symbols > 0)
      repairs = s->gauge.first_sending(*index, s->repairs, *params);
    auto encoding = on_pool([source = a.source, i = *index, repairs] { return fec_encode_chunk(*source, i, repairs); },
                            "fec encode task", fmt::format("fec read chunk {}", *index));
    auto encoded = co_await std::move(encoding);
    if (s->aborted) co_return;
    if (!encoded) {
      s->post(std::unexpected(std::move(encoded.error())));
      co_return;
    }
    {
      std::lock_guard lock(s->ledger.mutex);
      s->ledger.next[*index] = repairs;
    }
    if (!co_await s->window.acquire(ticket, bell)) {
      if (!s->aborted) s->post(fail(ErrorKind::Closed, "fec: window closed"));
      co_return;
    }
    if (!co_await s->turn.acquire(ticket, bell)) co_return;  // closed: the file has ended
    auto packets = std::move(encoded->packets);
    encoded->packets.clear();
    // The receiver may decode the chunk before its repair symbols are all out.
    auto stop = [s, i = *index] { return s->aborted.load() || s->asks.acked(i); };
    auto send_op = send_fec_datagrams(*index, s->drop_every, a.conn, a.meter, a.nonce, std::move(packets), stop);
    auto sent = co_await std::move(send_op);
    s->turn.release();
    if (sent) {
      a.pending->fetch_sub(1);
      s->count_chunk(*index);
    }
    if (s->aborted) co_return;
    if (!sent) {
      s->post(std::move(sent));
      co_return;
    }
  }
}

// Answers the FecNacks' entries one at a time, each with fresh repair ids, until the file ends;
// a failure ends the file through the control loop.
asio::awaitable<void> repair_service(std::shared_ptr<SenderState> s) {
  const FecSendArgs& a = s->args;
  for (;;) {
    if (s->aborted) co_return;
    auto ask = s->asks.next();
    if (!ask) {
      co_await s->repair_bell.wait();
      continue;
    }
    const auto planned = plan_fec_repairs(FecNack{{*ask}}, a.manifest.chunk_count, s->repairs, s->ledger);
    if (planned.empty()) continue;
    const FecRepairRequest req = planned.front();
    if (auto params = raptorq::object_params(fec_chunk_length(a.manifest, req.index)); params && params->blocks > 0)
      s->gauge.on_nack(req.index, req.count, params->blocks, params->symbols / params->blocks);
    auto repairing = on_pool([source = a.source, req] { return fec_repair_chunk(*source, req.index, req.first, req.count); },
                             "fec repair task", fmt::format("fec repair read {}", req.index));
    auto repaired = co_await std::move(repairing);
    if (s->aborted) co_return;
    if (!repaired) {
      s->post(std::unexpected(std::move(repaired.error())));
      co_return;
    }
    auto packets = std::move(*repaired);
    if (packets.empty()) continue;  // every repair id of this chunk is used up
    auto stop = [s, i = req.index] { return s->aborted.load() || s->asks.acked(i); };
    // Ahead of the first sendings waiting in the connection's buffer: the chunk they answer holds
    // a place in the window until it decodes.
    auto send_op = send_fec_datagrams(req.index, 0, a.conn, a.meter, a.nonce, std::move(packets), stop, true);
    auto sent = co_await std::move(send_op);
    if (s->aborted) co_return;
    if (!sent) {
      s->post(std::move(sent));
      co_return;
    }
  }
}

// Nothing to go on, or the file's end: the result of run_fec_sender.
asio::awaitable<std::optional<Result<void>>> handle_frame(std::shared_ptr<SenderState> s,
                                                          IoResult<ControlFrame> frame) {
  using Out = std::optional<Result<void>>;
  if (!frame) co_return Out(std::unexpected(control_failure("control closed", frame.error())));
  const std::string_view body(reinterpret_cast<const char*>(frame->body.data()), frame->body.size());
  switch (frame->kind) {
    case FRAME_ACK: {
      // Any Ack frees a permit; one that names its chunk also stops that chunk's repair.
      if (auto ack = decode_ack(body)) s->asks.on_ack(ack->index);
      s->window.release();
      s->ahead.release();
      co_return std::nullopt;
    }
    case FRAME_DONE: {
      auto done = decode_done(body);
      if (!done) co_return Out(fail(ErrorKind::Invalid, done.error().text()));
      if (!done->ok)
        co_return Out(std::unexpected(
            Error(ErrorKind::Invalid, WireErrorKind::HashMismatch, "receiver reported root-hash mismatch")));
      // The receiver holds every chunk, also those whose worker has not been resumed since.
      s->count_all_queued();
      co_return Out(Result<void>{});
    }
    case FRAME_PROTO_ERROR: {
      if (is_pause_report(body)) co_return Out(fail(ErrorKind::Paused, peer_error_from_frame(body)));
      co_return Out(std::unexpected(peer_error_of(body)));
    }
    case FRAME_FEC_NACK: {
      auto nack = decode_fec_nack(body);
      if (!nack) co_return std::nullopt;
      s->asks.on_nack(*nack);
      s->repair_bell.ring();
      co_return std::nullopt;
    }
    default: co_return std::nullopt;
  }
}

}  // namespace

std::vector<FecRepairRequest> plan_fec_repairs(const FecNack& nack, std::uint64_t chunk_count, std::uint32_t repairs,
                                               FecRepairLedger& ledger) {
  std::vector<FecRepairRequest> out;
  const std::size_t n = std::min(nack.chunks.size(), FEC_NACK_MAX_ENTRIES);
  std::lock_guard lock(ledger.mutex);
  for (std::size_t i = 0; i < n; ++i) {
    const FecNackEntry& e = nack.chunks[i];
    if (e.index >= chunk_count) continue;
    const std::uint32_t count = std::clamp<std::uint32_t>(e.count, 1, FEC_NACK_MAX_COUNT);
    auto [it, fresh] = ledger.next.try_emplace(e.index, repairs);
    out.push_back({e.index, it->second, count});
    it->second += count;
  }
  return out;
}

asio::awaitable<Result<void>> send_fec_datagrams(std::uint64_t index, std::uint32_t drop_every,
                                                 std::shared_ptr<QuicConnection> conn,
                                                 std::shared_ptr<ProgressMeter> meter, FileNonce nonce,
                                                 std::vector<raptorq::Packet> packets,
                                                 std::function<bool()> stop, bool ahead) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  datagrams.reserve(packets.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto d = encode_fec_datagram(nonce, index, packets[i]);
    total += d.size();
    if (drop_every == 0 || (i + 1) % drop_every != 0) datagrams.push_back(std::move(d));
  }
  packets.clear();
  co_await pace(*meter, total);
  // Handed over in runs, and moved rather than copied: one datagram per turn at the connection
  // cost a hand-over with its packet loop each, and on a busy machine those waits, not the path,
  // set the rate.
  for (std::size_t i = 0; i < datagrams.size();) {
    if (stop && stop()) break;
    const std::span<std::vector<std::uint8_t>> run(datagrams.data() + i, std::min(FEC_SEND_RUN, datagrams.size() - i));
    auto sending = conn->send_datagrams(run, ahead);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()).context("fec send"));
    i += *sent;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_fec_sender(FecSendArgs args) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<SenderState>();
  s->repairs = fec_repair_count(args.manifest.chunk_size, fec_overhead_from_env());
  s->drop_every = fec_drop_every_from_env();
  const std::uint32_t workers = std::clamp<std::uint32_t>(args.workers, 1, FEC_MAX_WORKERS);
  s->args = std::move(args);
  {
    std::lock_guard lock(s->args.queue->mutex);
    s->queued.assign(s->args.queue->indices.begin(), s->args.queue->indices.end());
  }
  if (!s->args.control_reads) s->args.control_reads = std::make_shared<ControlReads>(s->args.control_recv);
  // The helpers share one strand: their turns at the state never overlap.
  const auto helpers = asio::make_strand(ex);
  for (std::uint32_t i = 0; i < workers; ++i) asio::co_spawn(helpers, fec_worker(s), asio::detached);
  asio::co_spawn(helpers, repair_service(s), asio::detached);

  struct AbortWorkers {
    std::shared_ptr<SenderState> s;
    ~AbortWorkers() {
      s->aborted = true;
      s->window.close();
      s->ahead.close();
      s->turn.close();
      s->repair_bell.ring();
    }
  } abort_on_exit{s};
  LeaveControl leave_control{s};

  // One frame read is outstanding at a time; events are served in the order they came.
  request_frame(ex, s);
  for (;;) {
    auto next = s->events.next();
    auto event = co_await std::move(next);
    if (!event) co_return fail(ErrorKind::Cancelled, "fec: the send was cancelled");
    if (auto* ended = std::get_if<SenderState::HelperEnded>(&*event)) {
      if (!ended->outcome) co_return std::move(ended->outcome);
      continue;
    }
    auto handle_op = handle_frame(s, std::move(std::get<IoResult<ControlFrame>>(*event)));
    auto ended = co_await std::move(handle_op);
    if (ended) co_return std::move(*ended);
    request_frame(ex, s);
  }
}

}  // namespace quarn
