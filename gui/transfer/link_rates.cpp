/*
 * Turns byte counters into bytes per second by keeping the last count and its time for each label.
 */
#include "gui/transfer/link_rates.hpp"

namespace quarn::gui {

std::vector<LinkRate> LinkSampler::sample(const std::vector<SubflowInfo>& links, Instant now) {
  std::vector<LinkRate> out;
  out.reserve(links.size());
  for (const SubflowInfo& link : links) {
    auto [at, fresh] = last_.try_emplace(link.label, 0, now);
    const auto [bytes_before, when_before] = at->second;
    const double elapsed = now > when_before ? std::chrono::duration<double>(now - when_before).count() : 0.0;
    double rate = 0;
    // Comparing first keeps the unsigned subtraction from wrapping. Going from 1000 to 3000 bytes
    // in 0.5 s gives 4000.
    if (!fresh && elapsed > 0 && link.bytes_sent > bytes_before)
      rate = static_cast<double>(link.bytes_sent - bytes_before) / elapsed;
    at->second = {link.bytes_sent, now};
    out.push_back(LinkRate{link.label, rate});
  }
  return out;
}

}  // namespace quarn::gui
