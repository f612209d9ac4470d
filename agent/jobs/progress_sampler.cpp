#include "agent/jobs/progress_sampler.hpp"

namespace quarn {

using std::chrono::steady_clock;

ProgressSampler::ProgressSampler(std::shared_ptr<const ProgressMeter> meter, steady_clock::time_point start,
                                 Verdict verdict)
    : meter_(std::move(meter)), verdict_(std::move(verdict)), start_(start), prev_at_(start) {}

std::vector<jobs::FileStarted> ProgressSampler::started_files() {
  std::vector<jobs::FileStarted> out;
  for (std::string& name : started_files_from(*meter_, files_named_)) {
    ++files_named_;
    out.push_back(jobs::FileStarted{std::move(name)});
  }
  return out;
}

std::optional<jobs::Progress> ProgressSampler::sample(steady_clock::time_point now) {
  const ProgressMeter& m = *meter_;
  jobs::Progress p;
  p.total_chunks = m.total_chunks.load();
  p.done_chunks = m.done_chunks.load();
  p.total_bytes = m.total_bytes.load();
  p.done_bytes = m.done_bytes.load();
  if (p.total_chunks == 0) return std::nullopt;

  const double dt = std::chrono::duration<double>(now - prev_at_).count();
  if (dt > 0) {
    const double instant = p.done_bytes > prev_done_ ? static_cast<double>(p.done_bytes - prev_done_) / dt : 0.0;
    rate_ = rate_ > 0 ? 0.3 * instant + 0.7 * rate_ : instant;
    prev_at_ = now;
    prev_done_ = p.done_bytes;
  }
  p.bytes_per_sec = rate_;
  p.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  p.file = copy_label(m);
  const double baseline = copy_rate_window(m).base_bytes;
  if (verdict_ && static_cast<double>(p.done_bytes) - baseline >= static_cast<double>(VERDICT_MIN_BYTES))
    p.bottleneck = verdict_(m, rate_);
  return p;
}

}  // namespace quarn
