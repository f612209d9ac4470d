// The per-file send loop, its plan and records, and the supervision loop.

#include "agent/send/send_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/catalog/peer_records.hpp"
#include "agent/control/control_reads.hpp"
#include "agent/control/control_records.hpp"
#include "agent/loop/ticker.hpp"
#include "agent/send/mc_heartbeat.hpp"
#include "agent/send/send_supervision.hpp"
#include "agent/send/send_tasks.hpp"
#include "core/async/doorbell.hpp"
#include "core/async/event_channel.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "signal/message.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Files above this many chunks lose cv in plan_file. The limit also keeps the later product
// chunk_count * 32 far from overflow.
constexpr std::uint64_t MAX_CV_CHUNKS = 4'194'304;
constexpr std::uint64_t MAX_FEC_CHUNK = 4'194'304;
constexpr std::size_t MIN_FEC_DATAGRAM = 1053;
constexpr double DW_BPS_MAX = 1'099'511'627'776.0;  // 2^40

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only when a
// single bit was set: 1024 & 1023 is 0, but 1536 & 1535 is 1024. Zero needs its own test because
// it would otherwise pass.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Set to anything but "0" (white space around it ignored), or unset: on.
bool switch_on(const char* name) {
  // An empty value also counts as on, and so does "00": only the exact text "0" after trimming
  // switches off.
  auto v = env_value(name);
  return !v || trim_white_space(*v) != "0";
}

std::uint64_t kill_threshold_from_env() {
  auto v = env_value("QUARN_TEST_KILL_SUBFLOW_AFTER");
  // Every unusable value ends as 0, the same as unset. The end pointer must reach the last
  // character, so "12x" gives 0 instead of 12, and a number too large for 64 bits is caught by the
  // error code.
  if (!v || v->empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return 0;
  return n;
}

std::string hex_of(const StreamTag& tag) { return hex_encode(tag); }

std::string body_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

void debug_line(const LineSink& notice, const std::string& line) { notice(line); }

// The supervision loop's events. Producers on any thread push them; only the loop reads them.
using SupervisionChannel = EventChannel<SupervisionEvent>;

// The data worker tasks not yet ended, which the file's end waits for.
struct WorkerTasks {
  // Raised before the task is spawned and lowered in its completion handler, so it covers a task
  // that has been launched but has not yet run.
  std::atomic<std::uint32_t> running{0};
  Doorbell idle;  // rung when a worker task ends
};

asio::awaitable<void> data_worker_task(std::shared_ptr<FileSendShared> s, SupervisionChannel::Sender tx) {
  const WorkerOutcome ended = co_await run_data_worker(s);
  // Once halt is set, nobody needs to hear about the exit, so no event is pushed. The first flag
  // says the worker failed, which is true for a lost stream or a lost subflow; the second is true
  // for a lost subflow alone.
  if (!s->halt.load())
    tx.push(WorkerEnded{ended.end == WorkerEnd::StreamLost || ended.end == WorkerEnd::SubflowLost,
                        ended.end == WorkerEnd::SubflowLost, ended.link});
}

void start_worker(const asio::any_io_executor& ex, const std::shared_ptr<FileSendShared>& s,
                  const std::shared_ptr<WorkerTasks>& tasks, SupervisionChannel::Sender tx) {
  // Counting before the spawn means stop_workers cannot read zero while a task is still about to
  // start.
  ++tasks->running;
  asio::co_spawn(ex, data_worker_task(s, std::move(tx)), [tasks](std::exception_ptr) {
    // This handler also runs when the task ends by an exception, so the count falls either way. It
    // drops before the bell rings, so a woken waiter sees the new value.
    --tasks->running;
    tasks->idle.ring();
  });
}

// A task aborted by terminal cancellation when the file ends. The task runs on a strand of its own
// so the cancellation never races its steps, and its completion holds the signal, which must outlive
// every operation bound to its slot.
struct Aborter {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  asio::any_io_executor ex;
  bool armed = false;
  void start(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    ex = asio::make_strand(executor);
    armed = true;
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [keep = signal](std::exception_ptr) {}));
  }
  ~Aborter() {
    // The emit is posted to the task's strand, and the destructor returns without waiting for it.
    // The task can therefore run a little past this scope and must own what it uses. The signal is
    // captured by value because the Aborter is gone by then; the armed test skips one that was
    // never started and has no executor.
    if (armed) asio::post(ex, [sig = signal] { sig->emit(asio::cancellation_type::terminal); });
  }
};

// Raised when the scope ends, for the debug monitor thread.
struct MonitorThread {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  ~MonitorThread() {
    // The flag must be raised before the join, which blocks the current thread until the monitor
    // thread has returned.
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

// Lets the monitor thread look at the live send state without holding up the send: each lock is
// only tried, and an empty optional means the lock was busy, which differs from a count of zero.
class SharedHeartbeatSource final : public McHeartbeatSource {
 public:
  explicit SharedHeartbeatSource(std::shared_ptr<FileSendShared> s) : s_(std::move(s)) {}
  std::optional<std::vector<HeartbeatLink>> try_links() const override {
    std::unique_lock lock(s_->links->mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    std::vector<HeartbeatLink> out;
    for (const LinkStat& l : s_->links->links) out.push_back({l.rate, l.in_flight, l.rescue_busy ? 1u : 0u});
    return out;
  }
  std::optional<std::uint64_t> try_queue_len() const override {
    std::unique_lock lock(s_->queue->mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    return s_->queue->indices.size();
  }
  std::optional<std::uint64_t> try_in_flight() const override {
    std::unique_lock lock(s_->in_flight_mutex, std::try_to_lock);
    if (!lock) return std::nullopt;
    return s_->in_flight.size();
  }
  std::uint64_t remaining() const override { return s_->remaining_count(); }

 private:
  std::shared_ptr<FileSendShared> s_;
};

}  // namespace

std::uint64_t FileSendShared::chunk_len(std::uint64_t index) const {
  // An index past the end has length 0. The last chunk takes what is left over: with size 10,
  // chunk size 4 and 3 chunks, index 2 gives 10 - 8 = 2.
  if (index >= manifest.chunk_count) return 0;
  if (index + 1 == manifest.chunk_count) return manifest.size - manifest.chunk_size * index;
  return manifest.chunk_size;
}

// --- Plan and records.

std::uint32_t worker_cap(std::uint64_t chunk_size) {
  // Allows as many workers as fit in 256 MiB at two chunks each, held between 1 and 32. Chunks of
  // 4 MiB give 256 / 8 = 32, 16 MiB give 8, and 256 MiB give 0, which is raised to 1. A chunk size
  // of zero counts as 1 to avoid dividing by zero, and the doubling saturates instead of wrapping.
  const std::uint64_t c = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint64_t twice = c > (UINT64_MAX / 2) ? UINT64_MAX : 2 * c;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>((256ull << 20) / twice, 1, 32));
}

FilePlan plan_file(const PlanInputs& in, const StreamTag& nonce) {
  FilePlan p;
  const FileManifest& m = in.manifest;
  // The nonce is kept only when redial was negotiated. Its presence then decides more than
  // redialling: fec below needs it, and restripe_count adds no workers without it.
  if (in.redial) p.nonce = nonce;
  p.cv = in.cv_requested && is_power_of_two(m.chunk_size) && m.chunk_size >= 1024 && m.chunk_count >= 2 &&
         m.chunk_count <= MAX_CV_CHUNKS;
  // All conditions must hold, including a known datagram size, so a connection that reports none
  // never gets fec. The caller relies on this when it dereferences the nonce and hands over the
  // QUIC connection.
  p.fec = in.fec_requested && p.nonce && m.chunk_size <= MAX_FEC_CHUNK && in.max_datagram &&
          *in.max_datagram >= MIN_FEC_DATAGRAM;
  // Fec rules out both compression and the cv layer, so p.fec has to be settled before these two
  // lines.
  p.codec = p.fec ? Codec::None : in.codec;
  // The layer needs exactly one supplied value per chunk. The sum is the precise body size
  // encode_cv_layer produces, so a file with too many chunks for one control frame keeps cv but
  // sends no layer.
  p.cv_layer = !p.fec && p.cv && in.cvs_supplied == m.chunk_count && m.chunk_count * 32 + 8 <= MAX_CONTROL_BODY;
  p.subflows = std::max<std::size_t>(in.subflows, 1);
  p.worker_cap = worker_cap(m.chunk_size);
  // The product is taken in 64 bits before the cap is applied. Three subflows with 8 streams each
  // want 24 workers; with 16 MiB chunks the cap is 8, so 8 are used.
  const std::uint64_t wanted = static_cast<std::uint64_t>(p.subflows) * in.streams_per_subflow;
  p.workers = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.worker_cap, wanted));
  return p;
}

std::string encode_send_hello(const std::string& transfer_id, const FileManifest& manifest, const FilePlan& plan) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("version").integer(1).key("transferId").string(transfer_id);
  w.key("manifest").raw(encode_file_manifest(manifest));
  w.key("streams").integer(plan.workers);
  // Optional features are written only when they are on; a missing key stands for off, and
  // Codec::None writes no codec key at all.
  if (plan.nonce) w.key("fileNonce").string(hex_of(*plan.nonce));
  if (plan.codec == Codec::Zstd) w.key("codec").string("zstd");
  if (plan.codec == Codec::Lz4) w.key("codec").string("lz4");
  if (plan.cv) w.key("cv").boolean(true);
  if (plan.cv_layer) w.key("cvLayer").boolean(true);
  if (plan.fec) w.key("fec").boolean(true);
  w.end_object();
  return out;
}

std::vector<std::uint8_t> encode_cv_layer(std::uint32_t file_index, const std::vector<Hash32>& cvs) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + cvs.size() * 32);
  // Numbers go out most significant byte first, whatever the host order. File index 3 with two
  // hashes becomes 00 00 00 03, 00 00 00 02 and then 64 hash bytes, 72 in total.
  auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  be32(file_index);
  be32(static_cast<std::uint32_t>(cvs.size()));
  for (const Hash32& h : cvs) out.insert(out.end(), h.begin(), h.end());
  return out;
}

// There are three outcomes: an error for a malformed record or bad base64, an empty optional when
// the receiver reports no bitmap, and otherwise the decoded bytes. The length is not checked here,
// since the chunk count is unknown; resume_bitmap_valid does that.
Result<std::optional<std::vector<std::uint8_t>>> decode_resume_state(std::string_view payload) {
  static constexpr std::string_view fields[] = {"haveBitmap"};
  std::optional<std::string> text;
  auto read = json::read_record_text(payload, [&](const json::Value& v) -> json::JsonResult<bool> {
    auto rec = json::RecordReader::open(v, "ResumeState", fields, 1);
    if (!rec) return std::unexpected(std::move(rec.error()));
    const json::Value* have = rec->slot(0);
    // A missing key and an explicit null both leave text unset, and an empty string is later
    // treated the same way.
    if (have && !have->is_null()) {
      std::string s;
      rec->text(0, s);
      text = std::move(s);
    }
    if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
    return true;
  });
  if (!read) return fail(ErrorKind::Other, read.error().text());
  if (!text || text->empty()) return std::optional<std::vector<std::uint8_t>>{};
  auto bytes = base64_decode(*text);
  if (!bytes) return fail(ErrorKind::Other, "invalid base64 in haveBitmap");
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

bool resume_bitmap_valid(const std::vector<std::uint8_t>& bitmap, std::uint64_t chunk_count) {
  // An empty bitmap is valid and means nothing is held. Any other must have exactly one bit per
  // chunk, rounded up to whole bytes.
  if (bitmap.empty()) return true;
  if (bitmap.size() != (chunk_count + 7) / 8) return false;
  // Bits run from the high end of each byte, and the padding after the last chunk must be clear.
  // For 10 chunks the bitmap has 2 bytes, and bits 10 to 15 are tested with masks 0x20 down to
  // 0x01 on the second byte.
  for (std::uint64_t i = chunk_count; i < bitmap.size() * 8; ++i)
    if (bitmap[i / 8] & (0x80u >> (i % 8))) return false;
  return true;
}

// --- Supervision pieces.

bool apply_ack(FileSendShared& s, const Ack& ack, SendInstant now) {
  // The reported write rate is stored even when the index turns out not to be in flight, because
  // it describes the receiver and not this chunk. Clamping comes before the cast, since converting
  // a negative or oversized double to an integer is undefined.
  if (ack.dw_bps && s.progress) {
    const double v = std::clamp(static_cast<double>(*ack.dw_bps), 0.0, DW_BPS_MAX);
    s.progress->peer_write_bps.store(static_cast<std::uint64_t>(v));
  }
  // Held until the function returns, with the links and ack mutexes taken inside it. Code that
  // needs two of these locks must take this one first, or the two sides can deadlock.
  std::lock_guard in_flight_lock(s.in_flight_mutex);
  auto it = s.in_flight.find(ack.index);
  // An acknowledgement without an entry, such as a second one for the same chunk, stops here, so
  // it cannot lower the remaining count or add to the progress totals again.
  if (it == s.in_flight.end()) return false;
  const InFlightEntry entry = it->second;
  s.in_flight.erase(it);
  s.acks.fetch_add(1);
  const std::uint64_t len = s.chunk_len(ack.index);
  const double rate_len = static_cast<double>(std::max<std::uint64_t>(len, 1));
  const auto flight = now > entry.sent_at ? now - entry.sent_at : SendInstant::duration::zero();
  {
    std::lock_guard links_lock(s.links->mutex);
    auto& links = s.links->links;
    // The table may be shorter than the link number, for instance when a subflow joined after it
    // was filled, so it grows before the reference is taken.
    if (links.size() <= entry.link) links.resize(entry.link + 1);
    LinkStat& l = links[entry.link];
    if (l.in_flight > 0) --l.in_flight;
    // A duplicate send does not feed the estimate of a link that already has a rate; it may only
    // give a first rate to a link that has none.
    if (!(entry.duplicate && l.rate > 0)) {
      // A window that is missing or older than 5 seconds is started afresh, backdated by the
      // chunk's flight time but by at least 250 ms. An 8 MiB chunk that flew for 2 seconds thus
      // yields 4 MiB/s at once, where a window starting now would have no elapsed time to divide
      // by.
      if (!l.window_start || now - *l.window_start > 5s) {
        const auto back = std::max<SendInstant::duration>(flight, 250ms);
        l.window_start = now - back;
        l.window_bytes = 0;
      }
      l.window_bytes += rate_len;
      const double elapsed = std::chrono::duration<double>(now - *l.window_start).count();
      // Shorter spans only gather bytes. The first sample is taken as it is and later ones are
      // blended: a rate of 10 and a sample of 20 give 7 + 6 = 13.
      if (elapsed >= 1.0) {
        const double sample = l.window_bytes / elapsed;
        l.rate = l.rate <= 0 ? sample : 0.7 * l.rate + 0.3 * sample;
        l.window_start = now;
        l.window_bytes = 0;
      }
    }
  }
  // Lowers the counter by one but stops at zero, since an unsigned wrap would make the file look
  // endless. A failed exchange reloads r, so the loop retries with the current value.
  std::uint64_t r = s.remaining->load();
  while (r > 0 && !s.remaining->compare_exchange_weak(r, r - 1)) {
  }
  if (s.progress) {
    s.progress->done_chunks.fetch_add(1);
    s.progress->done_bytes.fetch_add(len);
    s.progress->session_bytes.fetch_add(len);
  }
  {
    std::lock_guard ack_lock(s.ack_mutex);
    const double gap = std::chrono::duration<double>(now - s.ack.last_ack).count();
    // The first gap is stored unblended and floored at zero; later gaps are smoothed with the same
    // 0.7 and 0.3 weights as the link rate.
    s.ack.ack_gap = s.ack.seen && s.ack.ack_gap > 0 ? 0.7 * s.ack.ack_gap + 0.3 * gap : std::max(gap, 0.0);
    s.ack.last_ack = now;
    s.ack.seen = true;
  }
  // Rung last, so whoever wakes finds the entry gone and the counters already lowered.
  s.wake.bump();
  return true;
}

// Decides what follows a worker's end. A failed one is replaced while chunks remain and budget is
// left, which keeps active unchanged. With active 3 and budget 1, the first failure is redialled;
// three more bring active to 0 and end the file with ConnectionLost. A clean exit of the last
// worker with chunks still remaining ends it the same way.
WorkerExitStep on_worker_exit(bool failed, std::uint64_t remaining, std::uint32_t& active, std::uint32_t& budget) {
  WorkerExitStep step;
  if (active > 0) --active;
  if (failed && remaining >= 1 && budget > 0) {
    --budget;
    ++active;
    step.redial = true;
  } else if (remaining >= 1 && active == 0) {
    step.end = Error(ErrorKind::ConnectionLost, std::string(LOST_ALL_SUBFLOWS));
  }
  return step;
}

std::chrono::milliseconds redial_delay(std::uint32_t streak) {
  // Doubles from 500 ms with each step of the streak and stays at 16 seconds from 5 on; the bound
  // also keeps the shift within range.
  return std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(streak, 5));
}

std::uint32_t restripe_count(std::uint64_t remaining, std::uint32_t streams_per_subflow, std::uint32_t cap,
                             std::uint32_t active, std::size_t last, std::size_t now, bool has_nonce) {
  // The test of now against last also protects the unsigned subtraction below. Few remaining
  // chunks, no more than one subflow's streams, are left to the workers already running.
  if (!has_nonce || now <= last || remaining <= streams_per_subflow) return 0;
  // With 2 subflows grown to 3, 8 streams each, a cap of 32 and 30 active workers, 8 would be
  // added but only 2 fit, so the result is 2.
  const std::uint64_t room = cap > active ? cap - active : 0;
  const std::uint64_t added = static_cast<std::uint64_t>(now - last) * streams_per_subflow;
  return static_cast<std::uint32_t>(std::min(room, added));
}

// --- The loop.

namespace {

// The loop of one file's send: one task that alone holds the supervision state, taking one event
// at a time from its channel and carrying out what supervise() makes of it.
struct Supervisor {
  std::shared_ptr<FileSendShared> s;
  std::shared_ptr<WorkerTasks> tasks = std::make_shared<WorkerTasks>();
  std::shared_ptr<ControlReads> reads;
  asio::any_io_executor ex;
  SupervisionChannel channel;
  std::unique_ptr<Ticker<SupervisionEvent>> ticks;
  SupervisionState state;

  // However the loop ends, its workers stop at their next step.
  ~Supervisor() {
    if (!s) return;
    // Halt is set before the wake so that a worker roused by it sees the flag. The null test
    // covers a Supervisor that was never given its shared state.
    s->halt.store(true);
    s->wake.bump();
  }

  void start_workers(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) start_worker(ex, s, tasks, channel.sender());
  }
  void start_read() {
    reads->request(ex, taker_into(channel));
  }

  // Gathers what supervise() needs beforehand, so the decision works on plain values. For an
  // acknowledgement, remaining still includes that chunk, because apply_ack runs only after the
  // step. Subflows and stuck streams are looked at on ticks alone; note that abandon_stuck_streams
  // acts on the shared state although this method is const.
  SupervisionFacts facts_for(const SupervisionEvent& event) const {
    SupervisionFacts facts;
    facts.remaining = s->remaining_count();
    facts.now = s->clock->now();
    if (std::holds_alternative<SupervisionTick>(event)) {
      facts.subflows = s->conn->subflow_count();
      facts.abandoned = static_cast<std::uint32_t>(abandon_stuck_streams(*s, facts.now).size());
    }
    if (std::holds_alternative<WorkerEnded>(event)) {
      // Workers run concurrently with the loop, so the stored preparation error is copied under
      // its lock.
      std::lock_guard lock(s->error_mutex);
      facts.prepare_error = s->prepare_error;
    }
    return facts;
  }

  // The file's result. A read still outstanding then, or a frame it brought that no step took, is
  // left to the next turn at the control stream.
  asio::awaitable<Result<void>> run() {
    Result<void> result = co_await supervise_until_end();
    end_turn(*reads, channel);
    co_return result;
  }

  asio::awaitable<Result<void>> supervise_until_end() {
    // The count is published before the workers start, so none of them can read an older value.
    s->active_workers.store(state.active);
    start_workers(state.active);
    ticks = std::make_unique<Ticker<SupervisionEvent>>(ex, *s->clock, SUPERVISION_TICK, channel.sender(),
                                                       SupervisionTick{});
    ticks->tick_now();  // the first tick is immediate
    start_read();
    for (;;) {
      auto waiting = channel.next();
      std::optional<SupervisionEvent> next = co_await std::move(waiting);
      // A wait that yields no event is turned into a cancellation, so it goes through supervise()
      // like any other ending.
      SupervisionEvent event = next ? std::move(*next) : SupervisionEvent(SupervisionCancelled{});
      if (std::holds_alternative<SupervisionTick>(event)) ticks->taken();
      const SupervisionFacts facts = facts_for(event);
      SupervisionStep step = supervise(state, std::move(event), facts);
      if (step.ack) apply_ack(*s, *step.ack, s->clock->now());
      // supervise() changes only its private state; workers see the new active count through this
      // store, made before any extra workers are launched.
      s->active_workers.store(state.active);
      for (const std::string& line : step.lines) debug_line(s->notice, line);
      for (const std::string& line : step.details) s->notice.detail(line);
      start_workers(step.start_workers);
      if (step.end) {
        // A file given up on its lanes says what their stream connections went through.
        const bool gave_up = !*step.end && step.end->error().kind != ErrorKind::Cancelled &&
                             step.end->error().kind != ErrorKind::Paused;
        if (gave_up)
          if (const std::string counted = s->conn->stream_counters(); !counted.empty())
            debug_line(s->notice, "[send] the file's data streams gave up (" + counted + ")");
        co_return std::move(*step.end);
      }
      // A new control read is asked for only when the step says so, which leaves later frames
      // unread for whoever takes the stream next.
      if (step.read_next) start_read();
    }
  }

  // Stops the ticks and every worker, and waits for their tasks to end.
  asio::awaitable<void> stop_workers() {
    // Repeats the halt that the destructor also gives, because the caller needs the workers
    // stopped while it can still wait for them.
    s->halt.store(true);
    s->wake.bump();
    if (ticks) co_await ticks->stop();
    // Never waited on; only its expiry is used, as a deadline 60 seconds from now in real time,
    // independent of the file's PaceClock.
    asio::steady_timer bound(ex, std::chrono::seconds(60));
    for (;;) {
      if (tasks->running.load() == 0) co_return;
      // A worker stuck in a write the peer no longer reads keeps only shared state alive; the
      // file does not wait for it forever.
      if (std::chrono::steady_clock::now() >= bound.expiry()) co_return;
      // The wait ends at the bell or after IDLE_POLL, whichever comes first, so the count and the
      // deadline are looked at again even when no worker ends.
      asio::steady_timer poll(ex, IDLE_POLL);
      auto rung = tasks->idle.wait();
      auto waited = poll.async_wait(asio::as_tuple(asio::use_awaitable));
      using namespace asio::experimental::awaitable_operators;
      auto race = on_strand(std::move(rung) || std::move(waited));
      co_await std::move(race);
    }
  }
};

// Prefers the session's shared reader, then one over the owned stream, and last one over the bare
// pointer. In that last case the shared_ptr has no owner and never frees the stream, so the caller
// must keep it alive for as long as the reader is used.
std::shared_ptr<ControlReads> reads_of(const FileSend& f) {
  if (f.control_reads) return f.control_reads;
  return std::make_shared<ControlReads>(
      f.control_reader ? f.control_reader : std::shared_ptr<DataRecvStream>(std::shared_ptr<void>(), f.control_recv));
}

}  // namespace

asio::awaitable<Result<void>> send_file_blocks(FileSend file) {
  SendFileOptions options;
  // The hooks are built from file.notice before the next line moves file away.
  options.hooks = default_send_file_hooks(file.notice);
  co_return co_await send_file_blocks(std::move(file), std::move(options));
}

asio::awaitable<Result<void>> send_file_blocks(FileSend file, SendFileOptions options) {
  auto ex = co_await asio::this_coro::executor;
  PaceClock* clock = options.clock ? options.clock : &system_pace_clock();
  // These references point into the coroutine's own parameter, which lives until the coroutine
  // ends, so they stay valid across every suspension.
  const FileManifest& m = file.manifest;
  ProgressMeter& meter = *file.progress;
  store_label(meter, m.rel_path.empty() ? m.name : m.rel_path);

  StreamTag nonce_bytes{};
  random_bytes(nonce_bytes);
  PlanInputs in;
  in.manifest = m;
  in.streams_per_subflow = file.streams;
  in.codec = static_cast<Codec>(file.codec);
  in.redial = file.redial;
  in.cv_requested = file.cv;
  in.fec_requested = file.fec;
  in.cvs_supplied = file.chunk_cvs ? file.chunk_cvs->size() : 0;
  in.subflows = file.conn->subflow_count();
  // Without a QUIC connection max_datagram stays unset and plan_file refuses fec; this is why the
  // fec branch below can use quic without a null test.
  std::shared_ptr<QuicConnection> quic = file.conn->quic_connection();
  if (quic) in.max_datagram = quic->max_datagram_size();
  const FilePlan plan = plan_file(in, nonce_bytes);
  const bool debug = mc_debug_enabled();

  // Shared instead of local, because the heartbeat task may still hold it for a moment after an
  // early return here.
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  Aborter heartbeat;
  if (debug) {
    debug_line(file.notice, fmt::format("[mc-debug] file start: subflows={} workers={} chunks={}", plan.subflows, plan.workers,
                           m.chunk_count));
    if (options.hooks.resume_heartbeat) heartbeat.start(ex, options.hooks.resume_heartbeat(resumed));
  }

  const std::string hello = encode_send_hello(file.transfer_id, m, plan);
  const ByteView hello_view(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
  // The hello must go first and the layer second, since the hello's cvLayer key announces the
  // frame that follows.
  if (auto w = co_await write_frame(*file.control_send, FRAME_HELLO, hello_view); !w)
    co_return std::unexpected(control_failure("send hello", w.error()));
  if (plan.cv_layer) {
    const std::vector<std::uint8_t> layer = encode_cv_layer(static_cast<std::uint32_t>(file.index), *file.chunk_cvs);
    const ByteView layer_view(layer);
    if (auto w = co_await write_frame(*file.control_send, FRAME_CV_LAYER, layer_view); !w)
      co_return std::unexpected(control_failure("send cv layer", w.error()));
  }
  file.conn->prepare_lanes(plan.workers);

  // The receiver's ResumeState; acknowledgements left over from before are skipped.
  const std::shared_ptr<ControlReads> reads = reads_of(file);
  std::optional<std::vector<std::uint8_t>> bitmap;
  for (;;) {
    auto frame = co_await reads->next();
    if (!frame) co_return std::unexpected(control_failure("read resume", frame.error()));
    // Acknowledgements of an earlier file can still be in the stream. Any other unexpected frame
    // ends the file, and an error frame from the peer is passed on as the peer's own failure.
    if (frame->kind == FRAME_ACK) continue;
    if (frame->kind == FRAME_PROTO_ERROR) co_return std::unexpected(peer_error_of(body_text(frame->body)));
    if (frame->kind != FRAME_RESUME_STATE) co_return fail(ErrorKind::Invalid, "expected ResumeState");
    auto decoded = decode_resume_state(body_text(frame->body));
    if (!decoded) co_return std::unexpected(decoded.error());
    bitmap = std::move(*decoded);
    break;
  }
  resumed->store(true);
  // No bitmap becomes an empty one, for which every chunk counts as missing.
  const std::vector<std::uint8_t> have = bitmap.value_or(std::vector<std::uint8_t>{});
  if (!resume_bitmap_valid(have, m.chunk_count))
    co_return fail(ErrorKind::Invalid, "receiver sent an invalid resume bitmap");

  auto s = std::make_shared<FileSendShared>();
  s->manifest = m;
  s->codec = plan.codec;
  s->cv = plan.cv;
  s->nonce = plan.nonce;
  s->conn = file.conn;
  s->progress = file.progress;
  s->clock = clock;
  s->debug = debug;
  s->notice = file.notice;
  if (file.links) s->links = file.links;
  // What the receiver already holds is credited up front. With size 10, chunk size 4 and only
  // chunk 1 missing, 2 chunks and 6 bytes count as done. Those bytes go to resumed_bytes and not
  // to session_bytes, which grows only with acknowledgements.
  const std::vector<std::uint64_t> missing = missing_chunk_indices(have, m.chunk_count);
  std::uint64_t missing_bytes = 0;
  for (std::uint64_t i : missing) missing_bytes += s->chunk_len(i);
  const std::uint64_t held = m.chunk_count - missing.size();
  meter.done_chunks.fetch_add(held);
  meter.done_bytes.fetch_add(m.size - missing_bytes);
  meter.resumed_bytes.fetch_add(m.size - missing_bytes);
  // Queue and remaining start equal, but they part at once: the queue holds what is still to be
  // taken, while remaining falls only when a chunk is acknowledged.
  s->queue->indices.assign(missing.begin(), missing.end());
  s->remaining->store(missing.size());
  {
    // The table may be shared by all files of the session, so rates and windows are cleared and
    // each link is measured anew.
    std::lock_guard lock(s->links->mutex);
    for (LinkStat& l : s->links->links) {
      l.window_start.reset();
      l.rate = 0.0;
      // A file that ended early (paused) leaves chunks that are never acknowledged; counted on,
      // they would hold every link's window shut for the next file.
      l.in_flight = 0;
      l.rescue_busy = false;
    }
  }
  const SendInstant start = clock->now();
  s->ack.last_ack = start;
  s->rescue_clock = start;
  // Its destructor stops and joins the thread on every way out from here, including the fec return
  // and exceptions.
  MonitorThread monitor;
  if (debug) {
    HeartbeatOptions beat;
    beat.print = file.notice;
    monitor.thread = start_mc_heartbeat(std::make_shared<SharedHeartbeatSource>(s), monitor.stop, std::move(beat));
  }

  // Fec has its own sender and returns from here, so the worker setup and the Supervisor below are
  // not used. It works on the same queue and remaining counter, with at most 4 workers.
  if (plan.fec) {
    FecSendArgs fa;
    fa.nonce = *plan.nonce;
    fa.workers = std::min<std::uint32_t>(file.streams, 4);
    fa.conn = quic;
    fa.manifest = m;
    fa.source = file.source;
    fa.queue = s->queue;
    fa.pending = s->remaining;
    fa.meter = file.progress;
    fa.control_reads = reads;
    co_return co_await run_fec_sender(std::move(fa));
  }

  s->kill_after = kill_threshold_from_env();
  const bool gate_on = plan.codec != Codec::None && switch_on("QUARN_COMPRESS_GATE");
  const auto level_preset = static_cast<CompressLevel>(std::min<std::uint8_t>(file.level, 2));
  s->prepare.source = file.source;
  // An unset size tells the preparation step that cv is off.
  s->prepare.cv_chunk_size = plan.cv ? std::optional<std::uint64_t>(m.chunk_size) : std::nullopt;
  // The receiver checks each chunk against the layer it was sent, which the offer already hashed.
  if (plan.cv_layer) s->prepare.layer = file.chunk_cvs;
  // Each worker holds at most a chunk in hand and one in reserve.
  s->prepare.buffers = std::make_shared<ChunkBufferPool>(2 * static_cast<std::size_t>(plan.worker_cap));
  s->prepare.codec = plan.codec;
  // Held as a shared atomic because the auto-level task started below is given it while workers
  // are preparing chunks.
  s->prepare.level = std::make_shared<std::atomic<std::uint8_t>>(zstd_level_of(level_preset));
  s->prepare.gate = std::make_shared<CompressGate>(plan_compression(m.name, gate_on));
  s->prepare.progress = file.progress;
  s->active_workers.store(plan.workers);

  Aborter auto_level;
  if (plan.codec == Codec::Zstd && switch_on("QUARN_COMPRESS_AUTOLEVEL") && options.hooks.auto_level)
    auto_level.start(ex, options.hooks.auto_level(file.progress, s->prepare.level, s, level_preset));

  Supervisor sup;
  sup.s = s;
  sup.reads = reads;
  sup.ex = ex;
  sup.state.streams_per_subflow = file.streams;
  sup.state.cap = plan.worker_cap;
  sup.state.has_nonce = s->nonce.has_value();
  sup.state.debug = debug;
  sup.state.active = plan.workers;
  // Four redials per starting worker, pooled for the whole file: 8 workers share 32. Without
  // redial the budget is 0, so a failed worker is never replaced and the file goes on with those
  // left.
  sup.state.budget = file.redial ? plan.workers * 4 : 0;
  sup.state.last_subflows = plan.subflows;
  Result<void> result = co_await sup.run();
  // Run after failures too, so that workers have normally ended before the caller starts the next
  // file on the same connection.
  co_await sup.stop_workers();
  if (debug) {
    for (const SubflowInfo& f : file.conn->subflows())
      debug_line(file.notice, fmt::format("[mc-debug] link '{}': {:.1f} MiB sent", f.label,
                             static_cast<double>(f.bytes_sent) / 1048576.0));
  }
  co_return result;
}

}  // namespace quarn
