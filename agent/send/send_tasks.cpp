/*
 * Runs the sender's side tasks as coroutines that loop until their work is done or a flag, a
 * cancellation or a stream failure ends them, and wires them into the hook objects of the send
 * loops. The level task samples the stage counters on a fixed grid, hands them to AutoLevel, which
 * keeps the previous sample and works on the differences, and publishes a changed level through a
 * shared atomic. Catalog pushing merges two wake sources, the offer's change signal and a detached
 * watch on the connection, into flags that one loop reads.
 */
#include "agent/send/send_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/control/control_records.hpp"
#include "agent/send/send_prepare.hpp"
#include "core/async/queue.hpp"
#include "core/env.hpp"
#include "signal/limits.hpp"
#include "transport/frame.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

// Whether the task was aborted: a clock's sleep may end quietly on cancellation.
asio::awaitable<bool> aborted() {
  // An awaited coroutine shares its caller's cancellation state, so this reads the state of the
  // task that awaits it.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The clock is held by reference across every sleep, so it must outlive the task.
asio::awaitable<void> resume_wait_heartbeat(std::shared_ptr<std::atomic<bool>> resumed, PaceClock& clock,
                                            PrintSink print) {
  for (;;) {
    co_await clock.sleep(RESUME_HEARTBEAT_PERIOD);
    const bool stop = co_await aborted();
    // Checked only after the sleep: a resume within the first period prints nothing, and a raised
    // flag is noticed up to one period late.
    if (stop || resumed->load()) co_return;
    if (print) print(RESUME_HEARTBEAT_LINE);
  }
}

// --- Automatic level.

namespace {

// Below these amounts of time or bytes a tick gives no usable rate. Its work is not carried over,
// since the baseline has already moved.
constexpr std::int64_t MIN_STAGE_NS = 20'000'000;
constexpr std::int64_t MIN_SEND_BYTES = 524'288;
constexpr std::int64_t MIN_COMPRESS_BYTES = 2'097'152;

// A counter that went backwards gives a negative difference, which the thresholds in tick() then
// reject.
std::int64_t delta(std::uint64_t now, std::uint64_t base) { return static_cast<std::int64_t>(now - base); }

// Off-ladder levels land on the nearest lower step: 10 gives 9, 22 gives 19. Level 1 has nothing
// below it and comes back unchanged.
std::uint8_t ladder_below(std::uint8_t level) {
  if (level > AUTO_LEVEL_LADDER.back()) return AUTO_LEVEL_LADDER.back();
  std::uint8_t out = level;
  for (std::uint8_t step : AUTO_LEVEL_LADDER)
    if (step < level) out = step;
  return out;
}

std::optional<std::uint8_t> ladder_above(std::uint8_t level) {
  for (std::uint8_t step : AUTO_LEVEL_LADDER)
    if (step > level) return step;
  return std::nullopt;
}

}  // namespace

AutoLevel::AutoLevel(std::uint8_t ceiling, std::uint8_t shared_level, const StageCounters& baseline)
    : ceiling_(ceiling), level_(std::min(ceiling, shared_level)), base_(baseline) {}

std::optional<std::uint8_t> AutoLevel::tick(double dt, const StageCounters& now, std::uint32_t active_workers) {
  const std::int64_t d_read_ns = delta(now.read_ns, base_.read_ns);
  const std::int64_t d_read_bytes = delta(now.read_bytes, base_.read_bytes);
  const std::int64_t d_compress_ns = delta(now.codec_ns, base_.codec_ns);
  const std::int64_t d_compress_bytes = delta(now.codec_bytes, base_.codec_bytes);
  const std::int64_t d_send_ns = delta(now.net_ns, base_.net_ns);
  const std::int64_t d_send_bytes = delta(now.net_bytes, base_.net_bytes);
  base_ = now;
  // Ticks dropped for lack of data count too. The guard stops the counter at its maximum instead
  // of wrapping to 0, which would look like a fresh change.
  if (since_change_ != std::numeric_limits<std::uint32_t>::max()) ++since_change_;

  // The byte minimums also keep the divisions below away from zero, and the negated comparison
  // rejects a NaN interval as well as a short one.
  if (d_read_ns < 0 || d_read_bytes < 1 || d_compress_ns < MIN_STAGE_NS || d_compress_bytes < MIN_COMPRESS_BYTES ||
      d_send_ns < MIN_STAGE_NS || d_send_bytes < MIN_SEND_BYTES || !(dt >= 1.0))
    return std::nullopt;

  const double w = std::max<std::uint32_t>(active_workers, 1);
  const double send_bytes = static_cast<double>(d_send_bytes);
  // Wire bytes per source byte. Dividing by it puts the network figures in source bytes,
  // comparable with compression: 100 MB read and 50 MB sent in 2 s give ratio 0.5 and achieved 50
  // MB/s.
  const double ratio = std::clamp(send_bytes / static_cast<double>(d_read_bytes), 0.02, 1.0);
  // Workers add their own times to the counters, so bytes over summed time is one worker's rate;
  // multiplying by the worker count gives the rate of all together.
  const double compress_rate =
      static_cast<double>(d_compress_bytes) / (static_cast<double>(d_compress_ns) / 1e9) * w;
  const double net_rate = send_bytes / (static_cast<double>(d_send_ns) / 1e9) * w / ratio;
  const double achieved = send_bytes / dt / ratio;
  std::optional<double> read_rate;
  if (d_read_ns >= MIN_STAGE_NS)
    read_rate = static_cast<double>(d_read_bytes) / (static_cast<double>(d_read_ns) / 1e9) * w;

  // A change resets the count to 0, so the next tick is always passed over and the one after it is
  // the first that can change the level again.
  if (since_change_ < 2) return std::nullopt;

  std::optional<std::uint8_t> next;
  // Too little read time to measure means reading is not what holds the file back.
  const bool read_clear = !read_rate || *read_rate > 2 * achieved;
  // Compression is the bottleneck: it barely exceeds the achieved rate while network and disk
  // could each do over twice as much. At level 1 or 0 nothing changes.
  if (compress_rate < 1.3 * achieved && net_rate > 2 * achieved && read_clear) {
    if (level_ > 1) next = ladder_below(level_);
  } else {
    const double m = std::isnan(net_rate) ? achieved : std::max(achieved, net_rate);
    // Go up only when data shrinks and compression has ample room: with 50 MB/s achieved and 60
    // MB/s on the network, it must exceed 180 MB/s.
    if (ratio < 0.9 && compress_rate > 3 * m && level_ < AUTO_LEVEL_LADDER.back()) {
      const std::optional<std::uint8_t> up = level_ == 0 ? std::optional<std::uint8_t>(1) : ladder_above(level_);
      // A step past the ceiling is refused, not capped: at level 9 with ceiling 10 the next step
      // is 12, so the level stays 9.
      if (up && *up <= ceiling_) next = up;
    }
  }
  if (!next || *next == level_) return std::nullopt;
  level_ = *next;
  since_change_ = 0;
  return level_;
}

std::chrono::steady_clock::time_point next_interval_tick(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::time_point tick,
                                                         std::chrono::nanoseconds period) {
  if (tick < start) return start + period;
  // Integer division drops the part period: with a 2 s period, a tick at 5 s gives 6 s, and one
  // exactly at 4 s also gives 6 s.
  const auto passed = (tick - start) / period;
  return start + period * (passed + 1);
}

asio::awaitable<void> auto_level_task(std::shared_ptr<ProgressMeter> progress,
                                      std::shared_ptr<std::atomic<std::uint8_t>> level,
                                      std::shared_ptr<std::atomic<std::uint32_t>> active_workers, std::uint8_t ceiling,
                                      PaceClock& clock, PrintSink print) {
  const bool debug = env_is_set("QUARN_DEBUG_COMPRESS");
  AutoLevel rule(ceiling, level->load(), ledger::stage_counters(*progress));
  const auto start = clock.now();
  auto last = start;
  auto next = start + AUTO_LEVEL_PERIOD;
  for (;;) {
    if (const auto now = clock.now(); next > now) co_await clock.sleep(next - now);
    const bool stop = co_await aborted();
    if (stop) co_return;
    const auto tick = clock.now();
    // Measured, not assumed: after a tick at 3.5 s the next falls at 4 s, and the rule ignores
    // that half-second interval.
    const double dt = tick >= last ? std::chrono::duration<double>(tick - last).count() : 0.0;
    last = tick;
    next = next_interval_tick(start, tick, AUTO_LEVEL_PERIOD);
    const std::optional<std::uint8_t> changed =
        rule.tick(dt, ledger::stage_counters(*progress), active_workers ? active_workers->load() : 1);
    if (!changed) continue;
    level->store(std::max<std::uint8_t>(*changed, 1));
    if (debug && print) print(fmt::format("[compress] zstd level -> {} (ceiling {})", *changed, ceiling));
  }
}

// --- Speed-test writer.

asio::awaitable<void> speedtest_stream_writer(BiStream stream, std::uint64_t n, std::shared_ptr<ProgressMeter> progress) {
  if (!stream.send) co_return;
  // One buffer serves every piece; it lives in the coroutine's frame, so the spans stay valid
  // while a write is suspended.
  const std::vector<std::uint8_t> filler(SPEED_TEST_PIECE, SPEED_TEST_FILL);
  while (n > 0 && !(progress && progress->speedtest_cancel.load())) {
    // 600,000 bytes go out as 262,144, 262,144 and 75,712.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, SPEED_TEST_PIECE));
    const std::span<const std::uint8_t> bytes(filler.data(), piece);
    IoResult<void> written = co_await write_all(*stream.send, bytes);
    // A failed piece is not counted, and the stream is still finished below.
    if (!written) break;
    if (progress) {
      progress->done_bytes.fetch_add(piece);
      progress->transferred_bytes.fetch_add(piece);
    }
    n -= piece;
  }
  (void)co_await stream.send->finish();
}

// --- Catalog updates.

namespace {

struct HubDisabledCaps final : DisabledCapsSource {
  // The qualified name reaches the free function; unqualified, the call would find this member and
  // recurse forever.
  std::vector<std::string> disabled_caps() const override { return ::quarn::disabled_caps(); }
};

// What wakes the pusher: a change of the offer or the end of the connection. The flags hold the
// news; the queue only rings.
struct PushWake {
  std::mutex mu;
  bool changed = false;
  bool closed = false;
  std::shared_ptr<detail::AsyncQueue<bool>> bell = detail::AsyncQueue<bool>::create();
  // The flag is set before the ring. The other way round, the pusher could consume the ring, see
  // no flag and go back to waiting with the news unseen.
  void raise(bool PushWake::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    bell->push(true);
  }
};

asio::awaitable<void> watch_close(std::shared_ptr<const DataConn> conn, std::shared_ptr<PushWake> wake) {
  co_await conn->closed();
  wake->raise(&PushWake::closed);
}

asio::awaitable<void> push_one_update(const std::string& transfer_id, const DataConn& conn,
                                      const SharedCatalog& catalog, bool& opened) {
  auto stream = co_await conn.open_uni();
  // Only a failure to open is reported back and ends the pusher; write and finish results are
  // dropped, and the next change gets a new stream.
  opened = stream.has_value();
  if (!opened) co_return;
  // Read after the stream opens, so changes made during that wait are already in this update.
  const std::vector<FileManifest> files = snapshot_file_entries(catalog);
  const std::vector<std::string> dirs = clone_shared_list(catalog);
  const std::string body = build_catalog(transfer_id, files, dirs, HubDisabledCaps{}, catalog_web_seeds(catalog));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  (void)co_await write_frame(**stream, FRAME_CATALOG, bytes);
  (void)co_await (*stream)->finish();
}

}  // namespace

asio::awaitable<void> catalog_update_pusher(std::string transfer_id, std::shared_ptr<const DataConn> conn,
                                            std::shared_ptr<SharedCatalog> catalog) {
  auto wake = std::make_shared<PushWake>();
  ChangeSignal::Subscription subscription =
      catalog->change_signal.subscribe([wake](std::uint64_t) { wake->raise(&PushWake::changed); });
  // The watch holds the connection until it closes; the pusher itself may end (or be aborted) first.
  asio::co_spawn(co_await asio::this_coro::executor, watch_close(conn, wake), asio::detached);
  for (;;) {
    // Old rings are drained before the flags are read, so a ring that comes after the read stays
    // queued for the wait.
    while (wake->bell->try_pop()) {
    }
    bool changed = false;
    {
      std::lock_guard lock(wake->mu);
      if (wake->closed) break;
      // Taking the flag merges bursts: several changes during one push lead to a single further
      // push of the latest offer. Closing is tested first, so a change still pending then is not
      // sent.
      changed = std::exchange(wake->changed, false);
    }
    if (!changed) {
      co_await wake->bell->wait();
      continue;
    }
    bool opened = false;
    co_await push_one_update(transfer_id, *conn, *catalog, opened);
    if (!opened) break;
  }
  wake->bell->close_consumer();
}

// --- Hooks.

SendFileHooks default_send_file_hooks(PrintSink print) {
  SendFileHooks h;
  // Not itself a coroutine: print is copied into the task's own parameter, so the task does not
  // depend on this closure staying alive.
  h.resume_heartbeat = [print](std::shared_ptr<std::atomic<bool>> resumed) {
    return resume_wait_heartbeat(std::move(resumed), system_pace_clock(), print);
  };
  h.auto_level = [print](std::shared_ptr<ProgressMeter> progress, std::shared_ptr<std::atomic<std::uint8_t>> level,
                    std::shared_ptr<FileSendShared> s, CompressLevel preset) {
    // Points at the counter but shares ownership of the whole FileSendShared, which keeps the
    // counter alive as long as the level task.
    std::shared_ptr<std::atomic<std::uint32_t>> workers(s, &s->active_workers);
    return auto_level_task(std::move(progress), std::move(level), std::move(workers), zstd_level_of(preset),
                           system_pace_clock(), print);
  };
  return h;
}

void fill_default_sender_hooks(SenderHooks& hooks) {
  if (!hooks.send_file) {
    // This lambda is a coroutine and captures nothing; captures would live in the closure, not in
    // the coroutine's frame. The file's state arrives by value.
    hooks.send_file = [](FileSend f) -> asio::awaitable<Result<void>> {
      co_return co_await send_file_blocks(std::move(f));
    };
  }
  if (!hooks.speed_test_writer) hooks.speed_test_writer = speedtest_stream_writer;
}

}  // namespace quarn
