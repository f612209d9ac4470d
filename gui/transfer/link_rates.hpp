#pragma once
// The rate of each network path of a connection from its byte counters, sampled on a ticker.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gui/state/session_status.hpp"
#include "transport/data_conn.hpp"

namespace quarn::gui {

class LinkSampler {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The rates since the previous sample, in the links' order. A link seen for the first time and a
  // counter that went down (a new path under an old name) give 0.0, as does a clock that did not move.
  std::vector<LinkRate> sample(const std::vector<SubflowInfo>& links, Instant now);
  void clear() { last_.clear(); }

 private:
  std::map<std::string, std::pair<std::uint64_t, Instant>> last_;
};

}  // namespace quarn::gui
