#pragma once
// Turns a transfer's shared progress record into the job events a front end shows: the files as
// they begin to move, and one progress sample per tick with a smoothed rate. The transfer only
// counts; the sampler runs on the front end's schedule.
//
// The rate is the bytes counted over the last RATE_WINDOW, not a weighting of tick against tick: a
// relay commits a whole chunk at a time, and a tick-to-tick rate jumped with every chunk and fell
// towards nothing between them. A transfer that stops shows 0 once the window holds no new bytes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/report/progress.hpp"
#include "core/jobs/job_events.hpp"

namespace quarn {

// A bottleneck verdict is only given once this much has moved in the session.
inline constexpr std::uint64_t VERDICT_MIN_BYTES = 64ull << 20;
// The span of counts the rate is measured over.
inline constexpr std::chrono::seconds RATE_WINDOW{3};

// The rate of one growing count: the bytes counted over the last RATE_WINDOW divided by that time
// (all of them since the start while the count is younger than the window). A count that stops
// shows 0 once the window holds no new bytes.
class CountRate {
 public:
  explicit CountRate(std::chrono::steady_clock::time_point start = {}) : counts_{Count{start, 0}} {}

  // The rate after the count reached `done` at `now`; a clock that did not move keeps the last.
  double add(std::uint64_t done, std::chrono::steady_clock::time_point now);
  // The count starts over at `now` from `from` (a next transfer's rate never begins from the last one's).
  void restart(std::chrono::steady_clock::time_point now, std::uint64_t from = 0);
  double rate() const { return rate_; }
  // The newest count added.
  std::uint64_t last() const { return counts_.back().done; }

 private:
  struct Count {
    std::chrono::steady_clock::time_point at;
    std::uint64_t done = 0;
  };
  // Oldest first: the first is the newest one at or before the window's start, so the rate spans
  // the whole window once the count has run that long.
  std::deque<Count> counts_;
  double rate_ = 0;
};

class ProgressSampler {
 public:
  // Given the record and the smoothed rate, the limiting stage's name, or none.
  using Verdict = std::function<std::optional<std::string>(const ProgressMeter&, double rate)>;

  ProgressSampler(std::shared_ptr<const ProgressMeter> meter, std::chrono::steady_clock::time_point start,
                  Verdict verdict = {});

  // A FileStarted for each file the record started since the last call.
  std::vector<jobs::FileStarted> started_files();
  // The sample at `now`; none while nothing is to move yet (no chunk counted).
  std::optional<jobs::Progress> sample(std::chrono::steady_clock::time_point now);
  // The job's sample at `now`, idle ones included. With nothing to move (no chunk counted, no speed
  // test) the counts are zero and the rate starts over, as it does when the count went back (a
  // host's next receiver): a next transfer's rate never begins from the last one's. A speed test's
  // bytes are sampled as the transfer's are.
  jobs::Progress status(std::chrono::steady_clock::time_point now);

  double smoothed_rate() const { return window_.rate(); }

 private:
  std::shared_ptr<const ProgressMeter> meter_;
  Verdict verdict_;
  std::chrono::steady_clock::time_point start_;
  CountRate window_;
  std::size_t files_named_ = 0;
};

}  // namespace quarn
