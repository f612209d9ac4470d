/*
 * Reads and updates the shared progress record of a transfer, and judges from its stage counters
 * which part of the transfer is holding it back. Texts and the rate window are copied, swapped or
 * appended under the mutex that belongs to them, so callers get values of their own and keep no
 * lock. Counters are changed atomically one at a time, so a reader may see some of them updated
 * before others. The verdict compares each stage's own speed with the overall rate the caller
 * passes in and gives no answer when the figures are too small or point to more than one stage.
 */
#include "agent/report/progress.hpp"

#include <algorithm>

namespace quarn {

std::optional<std::string> own_pub_ip(const ProgressMeter& meter) {
  std::lock_guard lock(meter.own_ip_mutex);
  return meter.own_ip;
}

void set_own_pub_ip(ProgressMeter& meter, std::string_view address) {
  // Built before the lock is taken and declared ahead of it, so the allocation happens outside the
  // lock, and the old address, swapped into this variable, is freed after the mutex is released.
  std::optional<std::string> fresh(std::in_place, address);
  std::lock_guard lock(meter.own_ip_mutex);
  meter.own_ip.swap(fresh);
}

std::optional<std::string> peer_pub_ip(const ProgressMeter& meter) {
  std::lock_guard lock(meter.peer_ip_mutex);
  return meter.peer_ip;
}

void set_peer_pub_ip(ProgressMeter& meter, std::string address) {
  std::optional<std::string> fresh(std::move(address));
  std::lock_guard lock(meter.peer_ip_mutex);
  meter.peer_ip.swap(fresh);
}

// Compares with what is queued now, which also removes repeats within `texts`. A notice that
// take_notices has already handed out can be queued again.
void queue_notices(ProgressMeter& meter, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::lock_guard lock(meter.notices_mutex);
  for (const auto& text : texts)
    if (std::find(meter.notices.begin(), meter.notices.end(), text) == meter.notices.end())
      meter.notices.push_back(text);
}

std::vector<std::string> take_notices(ProgressMeter& meter) {
  std::vector<std::string> out;
  std::lock_guard lock(meter.notices_mutex);
  // Swapping with an empty vector hands over the queue and clears it in one step under the lock,
  // so no notice is lost or delivered twice.
  out.swap(meter.notices);
  return out;
}

namespace {

// Lowers `c` by at most what it holds.
void take_away(ProgressMeter::Counter& c, std::uint64_t n) {
  // A failed exchange reloads `v`, so the amount is worked out again from the current value. The
  // counter therefore stops at zero instead of wrapping: taking 150 from 100 leaves 0.
  std::uint64_t v = c.load();
  while (!c.compare_exchange_weak(v, v - std::min(v, n))) {
  }
}

}  // namespace

void drop_file_from_totals(ProgressMeter& meter, std::uint64_t size, std::uint64_t chunks, std::uint64_t bytes_before,
                           std::uint64_t chunks_before) {
  // What the file credited is the growth since the caller's snapshot, or nothing if the count has
  // fallen below it. With 100 bytes before, 160 now, a file size of 200 and a total of 500, done
  // returns to 100 and the total becomes 300.
  const std::uint64_t bytes_now = meter.done_bytes.load(), chunks_now = meter.done_chunks.load();
  take_away(meter.done_bytes, bytes_now > bytes_before ? bytes_now - bytes_before : 0);
  take_away(meter.done_chunks, chunks_now > chunks_before ? chunks_now - chunks_before : 0);
  take_away(meter.total_bytes, size);
  take_away(meter.total_chunks, chunks);
}

void reset_progress(ProgressMeter& meter, std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(meter.rate_mutex);
  if (bytes == 0) {
    meter.rate = RateWindow{};
    return;
  }
  meter.rate.start = now;
  // Both byte counts start equal, so resumed bytes don't count as speed in the new window.
  meter.rate.base_bytes = static_cast<double>(bytes);
  meter.rate.last_bytes = static_cast<double>(bytes);
}

// The started files stay as well, so a position a reader holds for started_files_from remains
// valid in the next phase.
void clear_progress(ProgressMeter& meter) {
  for (auto* c : {&meter.done_bytes, &meter.total_bytes, &meter.session_bytes, &meter.transferred_bytes,
                  &meter.done_chunks, &meter.total_chunks, &meter.resumed_bytes})
    c->store(0, std::memory_order_relaxed);
  meter.active.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(meter.label_mutex);
    meter.label.clear();
  }
  for (auto* c : {&meter.read_ns, &meter.read_bytes, &meter.cpu_ns, &meter.hash_ns, &meter.compress_ns,
                  &meter.compress_bytes, &meter.send_ns, &meter.send_bytes, &meter.verify_ns, &meter.write_ns,
                  &meter.write_bytes, &meter.loop_cpu_ns, &meter.peer_write_bps, &meter.write_report_ms})
    c->store(0, std::memory_order_relaxed);
}

std::string copy_label(const ProgressMeter& meter) {
  std::lock_guard lock(meter.label_mutex);
  return meter.label;
}

void store_label(ProgressMeter& meter, std::string_view text) {
  std::lock_guard lock(meter.label_mutex);
  meter.label.assign(text);
  // Compares with the last recorded file, not with the current label. Storing "a", then an empty
  // text, then "a" again records "a" once.
  if (!text.empty() && (meter.started_files.empty() || meter.started_files.back() != text))
    meter.started_files.emplace_back(text);
}

std::vector<std::string> started_files_from(const ProgressMeter& meter, std::size_t from) {
  std::lock_guard lock(meter.label_mutex);
  // A reader that is up to date gets an empty list, and the check keeps the iterator below within
  // the vector. With three files recorded, 1 returns the last two and 3 returns none.
  if (from >= meter.started_files.size()) return {};
  return {meter.started_files.begin() + static_cast<std::ptrdiff_t>(from), meter.started_files.end()};
}

RateWindow copy_rate_window(const ProgressMeter& meter) {
  std::lock_guard lock(meter.rate_mutex);
  return meter.rate;
}

}  // namespace quarn

namespace quarn {
namespace {

constexpr std::int64_t VERDICT_MIN_BYTES = 64 * 1024 * 1024;
// 50 ms of stage time; together with the 8 MiB below, a stage must exceed both before its rate is
// used.
constexpr double MIN_STAGE_NS = 50'000'000.0;
constexpr double MIN_STAGE_BYTES = 8'388'608.0;

// Goes through a signed type, so a counter that has wrapped below zero becomes a negative number,
// which fails the minimums, and not a huge one.
double as_double(const ProgressMeter::Counter& c) { return static_cast<double>(static_cast<std::int64_t>(c.load())); }

// One stage's time and bytes, judged against the overall rate.
struct StageSample {
  double ns = 0;
  double bytes = 0;
  bool valid() const { return ns > MIN_STAGE_NS && bytes > MIN_STAGE_BYTES; }
  double rate() const { return bytes / (ns / 1e9); }
  // At an overall 100 MB/s, a stage is saturated up to 130 MB/s and clear above 200; in between it
  // is neither, which blocks a verdict. A stage with too little data counts as clear, never as
  // saturated. Checking valid() first also keeps rate() from dividing by zero.
  bool saturated(double overall) const { return valid() && rate() <= 1.3 * overall; }
  bool clear(double overall) const { return !valid() || rate() > 2.0 * overall; }
};

}  // namespace

std::string_view stage_verdict_name(StageVerdict v) {
  switch (v) {
    case StageVerdict::SourceDisk: return "source-disk";
    case StageVerdict::SenderCpu: return "sender-cpu";
    case StageVerdict::Network: return "network";
    case StageVerdict::ReceiverCpu: return "receiver-cpu";
    case StageVerdict::DestDisk: return "dest-disk";
    case StageVerdict::ReceiverSide: return "receiver-side";
    case StageVerdict::SenderOrNetwork: return "sender-or-network";
  }
  return "";
}

std::string_view stage_verdict_text(StageVerdict v) {
  switch (v) {
    case StageVerdict::SourceDisk: return "source disk (read)";
    case StageVerdict::SenderCpu: return "sender CPU (hash/compress)";
    case StageVerdict::Network: return "network";
    case StageVerdict::ReceiverCpu: return "receiver CPU (verify)";
    case StageVerdict::DestDisk: return "destination disk (write)";
    case StageVerdict::ReceiverSide: return "the receiver's side (its disk/CPU)";
    case StageVerdict::SenderOrNetwork: return "the network or the sender's side";
  }
  return "";
}

std::optional<StageVerdict> classify_bottleneck(const ProgressMeter& meter, TransferSide side, double rate) {
  // If resumed bytes exceed done bytes, the unsigned difference wraps and the cast makes it
  // negative, so no verdict is given. The negated comparison below also rejects a NaN rate.
  const auto moved = static_cast<std::int64_t>(meter.done_bytes.load() - meter.resumed_bytes.load());
  if (moved < VERDICT_MIN_BYTES || !(rate > 1.0)) return std::nullopt;
  if (side == TransferSide::Sender) {
    const double read_bytes = as_double(meter.read_bytes);
    const StageSample read{as_double(meter.read_ns), read_bytes};
    const StageSample cpu{as_double(meter.cpu_ns), read_bytes};
    const StageSample send{as_double(meter.send_ns), as_double(meter.send_bytes)};
    if (read.saturated(rate) && cpu.clear(rate) && send.clear(rate)) return StageVerdict::SourceDisk;
    if (cpu.saturated(rate) && read.clear(rate) && send.clear(rate)) return StageVerdict::SenderCpu;
    if (send.saturated(rate) && read.clear(rate) && cpu.clear(rate)) {
      // A slow send can have its cause in the peer's disk. At 100 MB/s overall, a reported 120
      // gives ReceiverSide, while 200, or 0 for no report, gives Network.
      const double disk = static_cast<double>(meter.peer_write_bps.load());
      if (disk != 0 && disk <= 1.3 * rate) return StageVerdict::ReceiverSide;
      return StageVerdict::Network;
    }
    return std::nullopt;
  }
  const double write_bytes = as_double(meter.write_bytes);
  const StageSample verify{as_double(meter.verify_ns), write_bytes};
  const StageSample write{as_double(meter.write_ns), write_bytes};
  // The time test comes first, so rate() is not evaluated with zero time.
  const bool verify_fast = verify.ns <= MIN_STAGE_NS || verify.rate() > 2.0 * rate;
  const bool write_fast = write.ns <= MIN_STAGE_NS || write.rate() > 2.0 * rate;
  if (write.saturated(rate) && verify_fast) return StageVerdict::DestDisk;
  if (verify.saturated(rate) && write_fast) return StageVerdict::ReceiverCpu;
  // Reached when neither receiver stage was named. At least one of them must have enough data and
  // run at over twice the overall rate, which means the receiver is waiting for input.
  if ((verify.valid() && verify.rate() > 2.0 * rate && write.clear(rate)) ||
      (!verify.valid() && write.valid() && write.rate() > 2.0 * rate))
    return StageVerdict::SenderOrNetwork;
  return std::nullopt;
}

}  // namespace quarn
