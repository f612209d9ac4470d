#pragma once
// The receivers of a one-to-many host as its job samples them: a row per receiver the lobby
// connected, in join order, each with its rate from the receiver's own record, and what the host
// delivered to all of them. Every front end shows these rows; the lobby's end drops them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/jobs/fanout_lobby.hpp"
#include "agent/jobs/progress_sampler.hpp"
#include "agent/report/progress.hpp"
#include "core/jobs/job_events.hpp"

namespace quarn {

struct FanoutRow {
  std::string tag;
  std::string sas;
  bool relayed = false;
  std::shared_ptr<const ProgressMeter> progress;  // the receiver's own record
  std::shared_ptr<const std::atomic<std::uint64_t>> delivered;  // the selections it got whole
  std::uint64_t last_bytes = 0;  // delivered bytes at the last sample
  std::chrono::steady_clock::time_point last_sample;  // the row's creation until it is first sampled
  std::optional<CountRate> window;  // from the row's first sample on
  double rate = 0;  // bytes per second over the window
};

// One rate sample of every row at `now`. A receiver's delivered count moves once per acknowledged
// chunk, often less often than the rows are sampled, so a rate is what the count moved over the
// last RATE_WINDOW, as a single transfer's is (from the row's creation while it is younger): a
// relay's chunk bursts show their average, and a count that stops shows 0 once the window holds no
// new bytes. It is 0 at once when the receiver has all of its bytes and nothing moved since the
// last sample, or when its count fell. A clock that did not move leaves the row as it was. Returns
// the bytes all the rows' counts moved since their last samples, what the host delivered over this
// sample (a count cleared for its receiver's next selection moved by what it holds now).
std::uint64_t sample_receivers(std::vector<FanoutRow>& rows, std::chrono::steady_clock::time_point now);

// The rows of a running hosting: the lobby adds, its end clears, the job's ticker samples.
class FanoutRows {
 public:
  void add(const FanoutReceiverSeen& seen, std::chrono::steady_clock::time_point now);
  void clear();
  // Samples the rows at `now` into `into` (its receivers and the bytes delivered so far, over
  // every lobby of the hosting).
  void sample(jobs::Progress& into, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::vector<FanoutRow> rows_;
  std::uint64_t hosted_ = 0;
};

}  // namespace quarn
