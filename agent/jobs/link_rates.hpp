#pragma once
// The sending rate of each network path of a connection, from the paths' byte counters sampled on
// the job's ticker.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/jobs/job_events.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

using PathRate = jobs::LinkRate;

class PathRateSampler {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // The rates since the previous sample, in the paths' order. A path seen for the first time, a
  // counter that went down (a new path under an old name) and a clock that did not move give 0.
  std::vector<PathRate> sample(const std::vector<SubflowInfo>& paths, Instant now);
  void clear() { last_.clear(); }

 private:
  std::map<std::string, std::pair<std::uint64_t, Instant>> last_;
};

}  // namespace quarn
