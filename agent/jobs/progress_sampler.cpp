/*
 * Copies the shared meter's counters into job events and measures a rate over a sliding window of
 * counts. status rewinds the window when a count fell back, and passes a running transfer on to
 * sample, which adds the new count and may ask for a verdict. started_files keeps its own position
 * and does not touch the window. Nothing here locks the window, so status and sample must not run
 * at the same time.
 */
#include "agent/jobs/progress_sampler.hpp"

#include <algorithm>

namespace quarn {

using std::chrono::steady_clock;

ProgressSampler::ProgressSampler(std::shared_ptr<const ProgressMeter> meter, steady_clock::time_point start,
                                 Verdict verdict)
    : meter_(std::move(meter)), verdict_(std::move(verdict)), start_(start), window_(start) {}

std::vector<jobs::FileStarted> ProgressSampler::started_files() {
  std::vector<jobs::FileStarted> out;
  for (std::string& name : started_files_from(*meter_, files_named_)) {
    // Each name handed out moves the position that the next call passes on, so a file is announced
    // once.
    ++files_named_;
    out.push_back(jobs::FileStarted{std::move(name)});
  }
  return out;
}

std::optional<jobs::Progress> ProgressSampler::sample(steady_clock::time_point now) {
  const ProgressMeter& m = *meter_;
  jobs::Progress p;
  // The name first: a next file's start zeroes the count before it names the file, so the count
  // read after it is never the last file's.
  p.file = copy_label(m);
  p.total_chunks = m.total_chunks.load();
  p.done_chunks = m.done_chunks.load();
  p.total_bytes = m.total_bytes.load();
  p.done_bytes = m.done_bytes.load();
  if (p.total_chunks == 0) return std::nullopt;

  p.bytes_per_sec = window_.add(p.done_bytes, now);
  p.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  // Only bytes beyond the base count towards the verdict: with a base of 100 MiB the count must
  // reach 164 MiB. The subtraction is done in double, so a base above the count goes negative
  // instead of wrapping.
  const double baseline = copy_rate_window(m).base_bytes;
  if (verdict_ && static_cast<double>(p.done_bytes) - baseline >= static_cast<double>(VERDICT_MIN_BYTES))
    p.bottleneck = verdict_(m, window_.rate());
  return p;
}

double CountRate::add(std::uint64_t done, steady_clock::time_point now) {
  if (now <= counts_.back().at) return rate_;  // no time passed: nothing to measure
  // With counts at 0, 1, 2, 3 and now 4 s, the one at 0 s is dropped, since the one at 1 s already
  // lies on the window's start; the rate then spans 1 s to 4 s.
  counts_.push_back(Count{now, done});
  while (counts_.size() > 1 && counts_[1].at <= now - RATE_WINDOW) counts_.pop_front();
  const Count& from = counts_.front();
  const double span = std::chrono::duration<double>(now - from.at).count();
  // The comparison keeps the unsigned subtraction from wrapping. The span is above zero, because
  // the count just added is never the front.
  rate_ = done > from.done ? static_cast<double>(done - from.done) / span : 0.0;
  return rate_;
}

void CountRate::restart(steady_clock::time_point now, std::uint64_t from) {
  counts_.assign(1, Count{now, from});
  rate_ = 0;
}

jobs::Progress ProgressSampler::status(steady_clock::time_point now) {
  const ProgressMeter& m = *meter_;
  jobs::Progress idle;
  idle.speedtest = m.speedtest_running.load();
  // Clamped before the cast, since a negative value would turn into a huge unsigned rate.
  idle.speedtest_bps = static_cast<std::uint64_t>(std::max<std::int64_t>(m.speedtest_bps.load(), 0));
  idle.public_address = own_pub_ip(m);
  idle.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  if (idle.speedtest) {
    jobs::Progress p = idle;
    p.total_bytes = m.total_bytes.load();
    p.done_bytes = m.done_bytes.load();
    // The restart puts a zero count at this same instant, so the add below shows 0 and the rate
    // builds up from the next tick.
    if (p.done_bytes < window_.last()) window_.restart(now);
    p.bytes_per_sec = window_.add(p.done_bytes, now);
    return p;
  }
  if (m.total_chunks.load() == 0) {
    window_.restart(now);
    return idle;
  }
  if (m.done_bytes.load() < window_.last()) window_.restart(now);
  std::optional<jobs::Progress> p = sample(now);
  if (!p) return idle;  // the count went back to none just now
  p->speedtest_bps = idle.speedtest_bps;
  p->public_address = std::move(idle.public_address);
  return *p;
}

}  // namespace quarn
