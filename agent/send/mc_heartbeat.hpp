#pragma once
// The multiconnect sender's debug heartbeat (QUARN_DEBUG_MC): a plain thread that prints the
// sender's queue, remaining and in-flight counts and every link's state to standard error every
// 5 s. It only ever tries the sender's locks, so a wedged sender still gets its line, with
// "WEDGED" where a lock was held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn {

struct HeartbeatLink {
  double rate_bps = 0;
  std::uint64_t u = 0;
  std::uint64_t resc = 0;
};

// What the heartbeat reads of the sender. Each try_ call takes its lock without waiting and gives
// none when the lock is held elsewhere (or poisoned).
class McHeartbeatSource {
 public:
  virtual ~McHeartbeatSource() = default;
  virtual std::optional<std::vector<HeartbeatLink>> try_links() const = 0;
  virtual std::optional<std::uint64_t> try_queue_len() const = 0;
  virtual std::optional<std::uint64_t> try_in_flight() const = 0;
  virtual std::uint64_t remaining() const = 0;
};

// True when QUARN_DEBUG_MC is set, to any value.
bool mc_debug_enabled();

// "[mc-debug] hb q={} rem={} inflight={} {}" without the line end.
std::string heartbeat_line(const McHeartbeatSource& source);

struct HeartbeatOptions {
  std::chrono::milliseconds period{5000};
  // Waits one period; the default returns early once the stop flag is raised.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Takes each line; empty: the line is dropped.
  std::function<void(std::string_view)> print;
};

// Starts the heartbeat thread; it ends after the stop flag is raised (checked before and after every
// sleep). The caller raises the flag and joins the thread.
std::thread start_mc_heartbeat(std::shared_ptr<const McHeartbeatSource> source,
                               std::shared_ptr<std::atomic<bool>> stop, HeartbeatOptions options = {});

}  // namespace quarn
