#pragma once
// The sending rate of each network path of a connection, from the paths' byte counters sampled on
// a front end's ticker.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "transport/data_conn.hpp"

namespace quarn {

struct PathRate {
  std::string name;
  double bytes_per_sec = 0;
};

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
