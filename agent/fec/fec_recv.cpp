// The FEC receiver: reads the file's datagrams a burst at a time, decodes each chunk as soon as
// enough symbols are in (a batch that may solve a block goes to the blocking pool), hands it to the
// writer and acknowledges it once written, and asks for more symbols of a chunk that stalled over
// 300 ms, or at once when it was sent through and datagrams of others pass it; after a silence,
// also for the first missing chunks of which nothing came at all.

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/control/control_records.hpp"
#include "agent/fec/fec.hpp"
#include "core/async/doorbell.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t RATE_MIN_WRITE_NS = 50'000'000;
constexpr std::uint64_t RATE_MIN_WRITE_BYTES = 8ull << 20;
constexpr std::uint64_t RATE_SAMPLE_MS = 300;

using WriteOutcome = std::expected<FecWriteTimes, FecFailure>;

// How one chunk's write job ended: its result, or why the job did not run to its end.
struct Written {
  std::uint64_t index = 0;
  std::optional<WriteOutcome> result;
  std::string task_failure;  // "io task failed: ..." when there is no result
};

// Decoded chunks waiting for the writer at most; datagrams wait while there are more.
constexpr std::size_t WRITE_QUEUE_MAX = 3;
// Datagrams the main loop takes at one turn at most.
constexpr std::size_t DATAGRAM_BATCH_MAX = 256;

using Batch = std::vector<std::vector<std::uint8_t>>;

// What the helper tasks hand the main loop; the doorbell only says "look again".
struct Events {
  explicit Events(std::size_t depth) : depth(depth) {}
  std::size_t depth;
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::optional<std::string> read_error;
  bool tick = false;
  bool paused = false;
  std::optional<Written> written;
  std::atomic<bool> stopped{false};
  Doorbell bell;  // the main loop's
  Doorbell room;  // the datagram pump's: the queue has room again
};

asio::awaitable<void> pump_datagrams(std::shared_ptr<Events> ev, std::shared_ptr<FecDatagramSource> source) {
  for (;;) {
    std::size_t room = 0;
    for (;;) {
      {
        std::lock_guard lock(ev->mutex);
        if (ev->stopped) co_return;
        if (ev->datagrams.size() < ev->depth) {
          room = ev->depth - ev->datagrams.size();
          break;
        }
      }
      co_await ev->room.wait();
    }
    // Every datagram ready at a wake-up, not one per wake-up; once the call has ended the reader
    // leaves what it would have taken to the next file's reader.
    auto wanted = [ev] { return !ev->stopped.load(); };
    auto reading = source->read_some(room, std::move(wanted));
    auto got = co_await std::move(reading);
    {
      std::lock_guard lock(ev->mutex);
      if (ev->stopped) co_return;
      if (!got) {
        ev->read_error = got.error().message;
      } else {
        for (auto& d : *got) ev->datagrams.push_back(std::move(d));
      }
    }
    ev->bell.ring();
    if (!got) co_return;
  }
}

// Runs one chunk's write on the blocking pool and hands the outcome to the main loop.
asio::awaitable<void> write_chunk_task(std::shared_ptr<Events> ev,
                                       std::function<WriteOutcome(std::uint64_t, std::vector<std::uint8_t>)> write,
                                       std::uint64_t index, std::vector<std::uint8_t> data) {
  auto writing = spawn_blocking(
      [write = std::move(write), index, bytes = std::move(data)]() mutable {
        return Result<WriteOutcome>(std::in_place, write(index, std::move(bytes)));
      },
      "io task failed", ErrorKind::Other);
  auto ran = co_await std::move(writing);
  Written w{index};
  if (!ran) w.task_failure = std::move(ran.error().message);
  else w.result = std::move(*ran);
  {
    std::lock_guard lock(ev->mutex);
    ev->written = std::move(w);
  }
  ev->bell.ring();
}

asio::awaitable<void> tick_loop(std::shared_ptr<Events> ev, std::function<asio::awaitable<void>()> next_tick) {
  for (;;) {
    auto tick_op = next_tick();
    co_await std::move(tick_op);
    if (ev->stopped) co_return;
    {
      std::lock_guard lock(ev->mutex);
      ev->tick = true;
    }
    ev->bell.ring();
  }
}

asio::awaitable<void> watch_pause(std::shared_ptr<Events> ev, std::function<asio::awaitable<void>()> wait_pause) {
  auto wait_op = wait_pause();
  co_await std::move(wait_op);
  if (ev->stopped) co_return;
  {
    std::lock_guard lock(ev->mutex);
    ev->paused = true;
  }
  ev->bell.ring();
}

// The 300 ms interval: the first tick at once, missed ticks skipped.
std::function<asio::awaitable<void>()> interval_ticker() {
  auto next = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [next]() -> asio::awaitable<void> {
    const auto now = std::chrono::steady_clock::now();
    if (!*next) {
      *next = now + FEC_NACK_PERIOD;
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, **next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto after = std::chrono::steady_clock::now();
    **next += FEC_NACK_PERIOD;
    while (**next <= after) **next += FEC_NACK_PERIOD;
  };
}

struct Decoding {
  raptorq::ChunkDecoder decoder;
  std::uint64_t length = 0;
  std::uint32_t received = 0;
  std::uint32_t previous = 0;
  std::vector<std::uint32_t> id_tops;  // per block: the highest symbol id seen, plus 1
  std::uint64_t last_seq = 0;          // the file's datagram count at its last symbol or FecNack
  std::optional<std::uint32_t> nacked_at;  // `received` when it was last asked for
  bool nacked_in_interval = false;     // asked for early since the last tick
  std::uint32_t unanswered = 0;        // FecNacks in a row that no symbol followed
  std::uint32_t skip_ticks = 0;        // stalled ticks to let pass before asking again
  std::optional<double> loss;          // seen on its first sending, before any repair
};

// Every this many datagrams the decoders are checked for chunks sent in full but short.
constexpr std::uint64_t QUIET_SCAN_EVERY = 32;

// Ticks in a row with no datagram after which the first chunks still missing that nothing came of
// are asked for whole: sooner once the file's datagrams have begun to come.
constexpr std::uint32_t UNHEARD_SILENT_TICKS = 3;
constexpr std::uint32_t UNHEARD_SILENT_TICKS_AT_START = 10;

// A chunk asked for whole: the asks made with no symbol of it since, and the stalled ticks to let
// pass before the next.
struct Unheard {
  std::uint32_t unanswered = 0;
  std::uint32_t skip_ticks = 0;
};

// What taking in a batch of datagrams gave: the chunks it decoded, in order, FecNack entries for
// chunks sent through that others' datagrams passed, how many datagrams it took, and a failure.
struct Absorbed {
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> decoded;
  FecNack quiet;
  std::size_t taken = 0;
  std::optional<FecFailure> failure;
};

std::string encode_ack(std::uint64_t index, std::uint64_t high_water, std::optional<std::int64_t> dw_bps) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("index").integer(index).key("highWater").integer(high_water);
  if (dw_bps) w.key("dwBps").integer(*dw_bps);
  w.end_object();
  return out;
}

std::uint64_t mono_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One disk-write rate sample for the whole transfer at most every 300 ms.
std::optional<std::int64_t> sample_write_rate(ProgressMeter& m) {
  const std::uint64_t t = m.write_ns.load(), b = m.write_bytes.load();
  if (t <= RATE_MIN_WRITE_NS || b <= RATE_MIN_WRITE_BYTES) return std::nullopt;
  const std::uint64_t now = mono_ms();
  std::uint64_t last = m.write_report_ms.load();
  if (now < last + RATE_SAMPLE_MS) return std::nullopt;
  if (!m.write_report_ms.compare_exchange_strong(last, now)) return std::nullopt;
  const double rate = static_cast<double>(b) / (static_cast<double>(t) / 1e9);
  if (!(rate == rate)) return 0;
  if (rate >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rate);
}

class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  explicit Receiver(FecReceiveArgs args) : a_(std::move(args)) {}

  asio::awaitable<FecReceiveResult> run() {
    auto ex = co_await asio::this_coro::executor;
    ex_ = ex;
    auto ev = std::make_shared<Events>(a_.queue_depth == 0 ? 1 : a_.queue_depth);
    auto now = a_.now ? a_.now : [] { return std::chrono::steady_clock::now(); };
    auto next_tick = a_.next_tick ? a_.next_tick : interval_ticker();
    last_datagram_ = now();

    // The helpers hold only shared state and end by themselves once the call has ended: the pump
    // at its next datagram (or the plane's close), the ticker at its next tick. They share a strand.
    helpers_.emplace(asio::make_strand(ex));
    asio::co_spawn(*helpers_, pump_datagrams(ev, a_.datagrams), asio::detached);
    asio::co_spawn(*helpers_, tick_loop(ev, next_tick), asio::detached);
    if (a_.wait_pause) asio::co_spawn(*helpers_, watch_pause(ev, a_.wait_pause), asio::detached);
    struct StopHelpers {
      std::shared_ptr<Events> ev;
      ~StopHelpers() {
        ev->stopped = true;
        ev->room.ring();
      }
    } stop{ev};

    ev_ = ev;
    auto loop_op = loop(ev, now);
    FecReceiveResult result = co_await std::move(loop_op);
    // A write under way ends before the call does; chunks still waiting for the writer are dropped
    // and asked for again by a later attempt.
    while (writing_) {
      std::optional<Written> w;
      {
        std::lock_guard lock(ev->mutex);
        w = std::move(ev->written);
        ev->written.reset();
      }
      if (!w) {
        co_await ev->bell.wait();
        continue;
      }
      writing_.reset();
      held_.erase(w->index);
      a_.store->release(w->index);
      if (w->result && *w->result) count_written(w->index, w->result->value());
    }
    for (const auto& [index, data] : to_write_) {
      held_.erase(index);
      a_.store->release(index);
    }
    to_write_.clear();
    co_return result;
  }

 private:
  asio::awaitable<FecReceiveResult> loop(std::shared_ptr<Events> ev,
                                         std::function<std::chrono::steady_clock::time_point()> now) {
    FecReceiveResult result;
    std::uint64_t turn = 0;
    for (;;) {
      // Finished once the journal holds every chunk and the last write has been counted.
      if (a_.store->complete() && !writing_) co_return result;
      enum { None, Datagram, ReadError, Tick, Pause, Write } pick = None;
      Batch batch;
      std::string read_error;
      std::optional<Written> written;
      {
        std::lock_guard lock(ev->mutex);
        const bool has_d = (!ev->datagrams.empty() && to_write_.size() < WRITE_QUEUE_MAX) || ev->read_error.has_value();
        int ready[4], n = 0;
        if (ev->written) ready[n++] = Write;
        if (has_d) ready[n++] = Datagram;
        if (ev->tick) ready[n++] = Tick;
        if (ev->paused) ready[n++] = Pause;
        if (n > 0) {
          // In turn, so a steady stream of datagrams cannot starve the tick or the pause (each
          // ready kind is served within as many turns as there are kinds); a test may ask for
          // datagrams first.
          pick = static_cast<decltype(pick)>(a_.datagrams_first ? ready[0] : ready[turn++ % n]);
          if (pick == Write) {
            written = std::move(ev->written);
            ev->written.reset();
          } else if (pick == Datagram) {
            if (!ev->datagrams.empty() && to_write_.size() < WRITE_QUEUE_MAX) {
              // All that are ready, in one turn: one turn per datagram cost a wake-up each.
              const std::size_t n = std::min(ev->datagrams.size(), DATAGRAM_BATCH_MAX);
              batch.reserve(n);
              for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(ev->datagrams.front()));
                ev->datagrams.pop_front();
              }
            } else {
              pick = ReadError;
              read_error = *ev->read_error;
            }
          } else if (pick == Tick) {
            ev->tick = false;
          }
        }
      }
      switch (pick) {
        case None:
          co_await ev->bell.wait();
          continue;
        case Pause:
          result.paused = true;
          co_return result;
        case ReadError:
          result.failure = FecFailure{"io_error", fmt::format("fec datagram plane closed: {}", read_error)};
          co_return result;
        case Write: {
          auto failure = co_await on_written(std::move(*written));
          if (failure) {
            result.failure = std::move(failure);
            co_return result;
          }
          continue;
        }
        case Datagram: {
          ev->room.ring();
          last_datagram_ = now();
          auto batch_op = on_datagrams(ev, std::move(batch));
          auto failure = co_await std::move(batch_op);
          if (failure) {
            result.failure = std::move(failure);
            co_return result;
          }
          continue;
        }
        case Tick: {
          co_await send_nacks();
          if (a_.tick_handled) a_.tick_handled();
          const auto idle = now() - last_datagram_;
          if (idle > a_.idle_timeout) {
            result.failure = FecFailure{"io_error", fmt::format("fec: no datagrams for {}s; dropping the data plane",
                                                               a_.idle_timeout.count())};
            co_return result;
          }
          continue;
        }
      }
    }
  }

  // Takes in a batch, on the blocking pool when it may finish a block that lacks source symbols:
  // that solve takes milliseconds the task thread, which also runs the connection, should not
  // wait. Datagrams it left (the write queue filled) go back to the front of the queue.
  asio::awaitable<std::optional<FecFailure>> on_datagrams(std::shared_ptr<Events> ev, Batch batch) {
    // Chunks that may be decoded before the writer holds WRITE_QUEUE_MAX waiting ones.
    const std::size_t room = WRITE_QUEUE_MAX - std::min(WRITE_QUEUE_MAX, to_write_.size()) + (writing_ ? 0 : 1);
    Absorbed out;
    if (may_solve(batch)) {
      auto shared = std::make_shared<Batch>(std::move(batch));
      auto absorbing = spawn_blocking(
          [self = shared_from_this(), shared, room] { return Result<Absorbed>(self->absorb(*shared, room)); },
          "fec decode task", ErrorKind::Other);
      auto ran = co_await std::move(absorbing);
      if (!ran) co_return FecFailure{"io_error", std::move(ran.error().message)};
      out = std::move(*ran);
      batch = std::move(*shared);
    } else {
      out = absorb(batch, room);
    }
    if (!out.failure && out.taken < batch.size()) {
      std::lock_guard lock(ev->mutex);
      for (std::size_t i = batch.size(); i-- > out.taken;) ev->datagrams.push_front(std::move(batch[i]));
    }
    for (std::size_t at = 0; at < out.quiet.chunks.size(); at += FEC_NACK_MAX_ENTRIES) {
      const auto first = out.quiet.chunks.begin() + static_cast<std::ptrdiff_t>(at);
      const auto last = first + static_cast<std::ptrdiff_t>(std::min(FEC_NACK_MAX_ENTRIES, out.quiet.chunks.size() - at));
      auto send_op = send_nack(FecNack{{first, last}});
      co_await std::move(send_op);
    }
    // Written one at a time, in the order decoded, while datagrams keep coming.
    queue_decoded(out.decoded);
    co_return std::move(out.failure);
  }

  void queue_decoded(std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& decoded) {
    for (auto& [index, data] : decoded) {
      if (!a_.store->claim(index)) continue;
      held_.insert(index);
      to_write_.emplace_back(index, std::move(data));
      start_next_write();
    }
  }

  // Whether some datagram of `batch` may bring a block that lacks source symbols to the count that
  // starts its solve.
  bool may_solve(const Batch& batch) const {
    std::unordered_map<std::uint64_t, std::uint32_t> counts;  // (chunk, block): datagrams in the batch
    for (const auto& bytes : batch) {
      auto d = parse_fec_header(bytes, a_.nonce, a_.manifest.chunk_count);
      if (!d) continue;
      const std::uint32_t n = ++counts[d->index * 256 + d->sbn];
      auto it = decoders_.find(d->index);
      if (it == decoders_.end()) {
        auto params = raptorq::object_params(fec_chunk_length(a_.manifest, d->index));
        if (params && d->sbn < params->blocks && n >= params->block_symbols(d->sbn)) return true;
        continue;
      }
      const auto& dec = it->second.decoder;
      if (d->sbn < dec.params().blocks && dec.missing(d->sbn) > 0 &&
          dec.received(d->sbn) + n >= dec.params().block_symbols(d->sbn))
        return true;
    }
    return false;
  }

  // The datagrams of `batch` in order, until one fails or `room` chunks are decoded.
  Absorbed absorb(const Batch& batch, std::size_t room) {
    Absorbed out;
    std::unordered_set<std::uint64_t> decoded_now;
    for (const auto& bytes : batch) {
      ++out.taken;
      out.failure = absorb_one(bytes, out, decoded_now);
      if (out.failure || out.decoded.size() >= room) break;
    }
    return out;
  }

  std::optional<FecFailure> absorb_one(const std::vector<std::uint8_t>& bytes, Absorbed& out,
                                       std::unordered_set<std::uint64_t>& decoded_now) {
    auto d = parse_fec_header(bytes, a_.nonce, a_.manifest.chunk_count);
    if (!d) return std::nullopt;
    if (++seq_ % QUIET_SCAN_EVERY == 0) collect_quiet_nacks(d->index, out.quiet);
    if (held_.contains(d->index) || decoded_now.contains(d->index) || a_.store->is_done(d->index) ||
        !fec_datagram_length_ok(bytes))
      return std::nullopt;
    const std::uint64_t length = fec_chunk_length(a_.manifest, d->index);
    auto it = decoders_.find(d->index);
    if (it == decoders_.end()) {
      auto params = raptorq::object_params(length);
      if (!params || d->sbn >= params->blocks) return std::nullopt;
      if (decoders_.size() >= FEC_MAX_DECODERS) return std::nullopt;
      auto dec = raptorq::ChunkDecoder::create(length);
      if (!dec) return std::nullopt;
      it = decoders_.emplace(d->index, Decoding{std::move(*dec), length}).first;
      it->second.id_tops.assign(params->blocks, 0);
      unheard_.erase(d->index);
    } else if (d->sbn >= it->second.decoder.params().blocks) {
      return std::nullopt;
    }
    Decoding& e = it->second;
    ++e.received;
    e.last_seq = seq_;
    e.skip_ticks = 0;
    e.id_tops[d->sbn] = std::max(e.id_tops[d->sbn], d->esi + 1);
    if (e.received > fec_symbol_budget(length))
      return FecFailure{"bad_frame", fmt::format("fec: chunk {} exceeded symbol budget ({} symbols)", d->index, e.received)};
    auto complete = e.decoder.add(d->sbn, d->esi, d->symbol);
    if (!complete || !*complete) return std::nullopt;
    const double chunk_loss = e.loss ? *e.loss : seen_loss(e);
    loss_ = loss_seen_ ? 0.75 * loss_ + 0.25 * chunk_loss : chunk_loss;
    loss_seen_ = true;
    std::vector<std::uint8_t> data = e.decoder.take();
    decoders_.erase(it);
    if (data.size() != length)
      return FecFailure{"bad_frame", fmt::format("fec decode length mismatch on chunk {}", d->index)};
    decoded_now.insert(d->index);
    out.decoded.emplace_back(d->index, std::move(data));
    return std::nullopt;
  }

  void start_next_write() {
    if (writing_ || to_write_.empty()) return;
    auto [index, data] = std::move(to_write_.front());
    to_write_.pop_front();
    writing_ = index;
    asio::co_spawn(*helpers_, write_chunk_task(ev_, a_.write_chunk, index, std::move(data)), asio::detached);
  }

  void count_written(std::uint64_t index, const FecWriteTimes& times) {
    const std::uint64_t length = fec_chunk_length(a_.manifest, index);
    ProgressMeter& m = *a_.meter;
    m.hash_ns.fetch_add(times.cv_ns);
    m.write_ns.fetch_add(times.write_ns);
    m.write_bytes.fetch_add(length);
    m.done_chunks.fetch_add(1);
    m.done_bytes.fetch_add(length);
    m.session_bytes.fetch_add(length);
    m.transferred_bytes.fetch_add(length);
  }

  asio::awaitable<std::optional<FecFailure>> on_written(Written w) {
    writing_.reset();
    held_.erase(w.index);
    a_.store->release(w.index);
    if (!w.result) co_return FecFailure{"io_error", std::move(w.task_failure)};
    if (!*w.result) co_return w.result->error();
    count_written(w.index, w.result->value());
    if (a_.stop_after > 0 && a_.store->done_count() >= a_.stop_after)
      co_return FecFailure{"test_interrupt", "simulated interruption"};
    // The high-water mark is this write's, before the next one can add to it.
    const auto rate = sample_write_rate(*a_.meter);
    std::string ack = encode_ack(w.index, a_.store->done_count(), rate);
    start_next_write();
    auto send_op = a_.send_control(FRAME_ACK, std::move(ack));
    co_await std::move(send_op);
    co_return std::nullopt;
  }

  static double seen_loss(const Decoding& e) {
    const std::uint32_t blocks = e.decoder.params().blocks;
    std::vector<std::uint32_t> got(blocks);
    for (std::uint32_t b = 0; b < blocks; ++b) got[b] = e.decoder.received(static_cast<std::uint8_t>(b));
    return fec_seen_loss(got, e.id_tops);
  }

  // Every block has shown a symbol id past its source ones (or its last source one): the sender
  // came to the end of the chunk, rather than being held up in the middle of it.
  static bool sent_through(const Decoding& e) {
    const auto& p = e.decoder.params();
    for (std::uint32_t b = 0; b < p.blocks; ++b)
      if (e.id_tops[b] < p.block_symbols(b)) return false;
    return true;
  }

  // What to ask for chunk `index`: what its blocks lack, through the loss seen so far.
  FecNackEntry nack_entry(std::uint64_t index, Decoding& e) {
    const std::uint32_t blocks = e.decoder.params().blocks;
    std::vector<std::uint32_t> missing(blocks);
    for (std::uint32_t b = 0; b < blocks; ++b) missing[b] = e.decoder.missing(static_cast<std::uint8_t>(b));
    // Repair ids leave gaps, so only the first sending tells the loss.
    if (!e.loss) e.loss = seen_loss(e);
    e.unanswered = e.nacked_at && e.received == *e.nacked_at ? e.unanswered + 1 : 0;
    e.nacked_at = e.received;
    e.last_seq = seq_;
    return {index, fec_nack_count(missing, std::max(*e.loss, loss_))};
  }

  asio::awaitable<void> send_nack(FecNack nack) {
    if (nack.chunks.empty()) co_return;
    std::string body = encode_fec_nack(nack);
    auto send_op = a_.send_control(FRAME_FEC_NACK, std::move(body));
    co_await std::move(send_op);
  }

  // Chunks sent through that got nothing while many datagrams of others came: ask for what they
  // lack now. One asked for already waits for an answer (a symbol) before it is asked again here;
  // the tick asks again when none comes.
  void collect_quiet_nacks(std::uint64_t arriving, FecNack& nack) {
    for (auto& [index, e] : decoders_) {
      if (index == arriving || seq_ - e.last_seq < FEC_QUIET_DATAGRAMS || !sent_through(e)) continue;
      if (e.nacked_at && e.received == *e.nacked_at) continue;
      nack.chunks.push_back(nack_entry(index, e));
      e.nacked_in_interval = true;
    }
  }

  // A chunk of which nothing came has no decoder, so the asks above never name it; yet all of a
  // short chunk's datagrams can go in one burst of loss (a receive buffer overflowing), and the
  // sender then waits for its Ack while this side waits for its symbols. In a silence the first
  // chunks still missing that nothing came of, as many as the sender's window holds, are asked
  // for whole, again at every 2nd, 4th and 8th silent tick while nothing of them comes.
  void collect_unheard(bool silent, FecNack& nack) {
    silent_ticks_ = silent ? silent_ticks_ + 1 : 0;
    if (silent_ticks_ < (seq_ > 0 ? UNHEARD_SILENT_TICKS : UNHEARD_SILENT_TICKS_AT_START)) return;
    while (first_missing_ < a_.manifest.chunk_count && a_.store->is_done(first_missing_)) ++first_missing_;
    std::uint32_t named = 0;
    for (std::uint64_t i = first_missing_; i < a_.manifest.chunk_count && named < FEC_WINDOW; ++i) {
      if (decoders_.size() + named >= FEC_MAX_DECODERS) break;  // one more could not be decoded
      if (decoders_.contains(i) || held_.contains(i) || a_.store->is_done(i)) continue;
      auto params = raptorq::object_params(fec_chunk_length(a_.manifest, i));
      if (!params || params->blocks == 0) continue;
      ++named;
      Unheard& u = unheard_[i];
      if (u.skip_ticks > 0) {
        --u.skip_ticks;
        continue;
      }
      std::vector<std::uint32_t> missing(params->blocks);
      for (std::uint32_t b = 0; b < params->blocks; ++b) missing[b] = params->block_symbols(b);
      nack.chunks.push_back({i, fec_nack_count(missing, loss_)});
      u.skip_ticks = (1u << std::min<std::uint32_t>(u.unanswered, 3)) - 1;
      ++u.unanswered;
    }
  }

  asio::awaitable<void> send_nacks() {
    FecNack nack;
    // A chunk still short of its end while others' datagrams came is waiting in the sender's
    // queue, not lost: it is asked for once it is sent through, or when nothing comes at all.
    const bool silent = seq_ == seq_at_tick_;
    seq_at_tick_ = seq_;
    for (auto& [index, e] : decoders_) {
      // Asked again at once after the first time, then at every 2nd, 4th and 8th stalled tick while
      // no answer comes: a deep send queue delays the answer, and each ask costs the sender a
      // fresh encoding.
      if (e.received > 0 && e.received == e.previous && !e.nacked_in_interval && (silent || sent_through(e))) {
        if (e.skip_ticks > 0) {
          --e.skip_ticks;
        } else {
          nack.chunks.push_back(nack_entry(index, e));
          e.skip_ticks = (1u << std::min<std::uint32_t>(e.unanswered, 3)) - 1;
        }
      }
      e.previous = e.received;
      e.nacked_in_interval = false;
    }
    collect_unheard(silent, nack);
    auto send_op = send_nack(std::move(nack));
    co_await std::move(send_op);
  }

  FecReceiveArgs a_;
  std::unordered_map<std::uint64_t, Decoding> decoders_;
  std::chrono::steady_clock::time_point last_datagram_;
  std::shared_ptr<Events> ev_;
  asio::any_io_executor ex_;
  std::optional<asio::strand<asio::any_io_executor>> helpers_;  // set when the call starts
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> to_write_;  // decoded, claimed
  std::optional<std::uint64_t> writing_;     // the chunk whose write job runs
  std::unordered_set<std::uint64_t> held_;  // decoded chunks not yet written
  std::uint64_t seq_ = 0;  // datagrams of this file so far
  std::uint64_t seq_at_tick_ = 0;
  std::uint32_t silent_ticks_ = 0;     // ticks in a row with no datagram
  std::uint64_t first_missing_ = 0;    // no chunk below it is missing
  std::unordered_map<std::uint64_t, Unheard> unheard_;
  double loss_ = 0;        // the loss the decoded chunks saw, smoothed
  bool loss_seen_ = false;
};

class QuicDatagramSource final : public FecDatagramSource {
 public:
  explicit QuicDatagramSource(std::shared_ptr<QuicConnection> conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<std::vector<std::uint8_t>>> read() override { co_return co_await conn_->read_datagram(); }
  asio::awaitable<Result<Batch>> read_some(std::size_t max, std::function<bool()> wanted) override {
    auto op = conn_->read_datagrams(max, std::move(wanted));
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<QuicConnection> conn_;
};

}  // namespace

asio::awaitable<Result<std::vector<std::vector<std::uint8_t>>>> FecDatagramSource::read_some(std::size_t,
                                                                                           std::function<bool()>) {
  auto op = read();
  auto got = co_await std::move(op);
  if (!got) co_return std::unexpected(std::move(got.error()));
  Batch one;
  one.push_back(std::move(*got));
  co_return one;
}

asio::awaitable<FecReceiveResult> run_fec_receiver(FecReceiveArgs args) {
  auto receiver = std::make_shared<Receiver>(std::move(args));
  co_return co_await receiver->run();
}

std::shared_ptr<FecDatagramSource> quic_datagram_source(std::shared_ptr<QuicConnection> conn) {
  return std::make_shared<QuicDatagramSource>(std::move(conn));
}

}  // namespace quarn
