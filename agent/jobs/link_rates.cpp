/*
 * Keeps the last byte count and time per path label and divides the growth since then by the
 * seconds between the samples.
 */
#include "agent/jobs/link_rates.hpp"

namespace quarn {

std::vector<PathRate> PathRateSampler::sample(const std::vector<SubflowInfo>& paths, Instant now) {
  std::vector<PathRate> out;
  out.reserve(paths.size());
  for (const SubflowInfo& path : paths) {
    auto [at, fresh] = last_.try_emplace(path.label, 0, now);
    const auto [bytes_before, when_before] = at->second;
    const double elapsed = now > when_before ? std::chrono::duration<double>(now - when_before).count() : 0.0;
    double rate = 0;
    // The counters are unsigned, so without the last test a fallen count would wrap into a huge
    // rate.
    if (!fresh && elapsed > 0 && path.bytes_sent > bytes_before)
      rate = static_cast<double>(path.bytes_sent - bytes_before) / elapsed;
    at->second = {path.bytes_sent, now};
    out.push_back(PathRate{path.label, rate});
  }
  return out;
}

}  // namespace quarn
