#pragma once
// The range workers of one web-seed pull: each takes chunk indices from the pull's queue, fetches the
// chunk's byte range from the seed, checks it against the chunk's authenticated chaining value, then
// writes it and marks it in the resume journal on the blocking pool. Retries, the per-range budget,
// the slow-range test and the trouble count decide when a seed is given up on; the first failure of
// any worker stops them all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/sink/resume.hpp"
#include "core/chunk_file.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/manifest.hpp"

namespace quarn {

// The pull's time: deadlines, back-offs and range durations. Tests give a virtual clock.
struct WebSeedClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};
WebSeedClock steady_web_seed_clock();

inline constexpr std::chrono::seconds RANGE_BUDGET{60};
inline constexpr std::uint32_t RANGE_RETRIES = 3;
inline constexpr std::chrono::milliseconds RANGE_BACKOFFS[RANGE_RETRIES] = {std::chrono::milliseconds(200),
                                                                             std::chrono::milliseconds(800),
                                                                             std::chrono::milliseconds(2000)};

struct SeedFailure {
  enum class Kind { Failed, DeadlineReached, HashMismatch };
  Kind kind = Kind::Failed;
  std::string text;  // empty for DeadlineReached
};

// Durations in milliseconds of the pull's recent successful ranges, oldest first, at most 64.
struct LatencyWindow {
  std::mutex mu;
  std::deque<std::uint64_t> ms;
};
std::shared_ptr<LatencyWindow> new_u64_queue();

// Judges a successful range against the durations recorded before it (slow: more than four times
// their median and more than 5 s, once at least four are known), then records it.
bool record_range_latency(LatencyWindow& window, std::uint64_t elapsed_ms);

// State shared by the workers of one pull (one seed, one file).
struct PullContext {
  std::optional<std::chrono::steady_clock::time_point> pull_deadline;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::string url;
  std::atomic<bool> stop{false};

  std::mutex queue_mu;
  std::deque<std::uint64_t> queue;  // ascending

  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<const http::Client> client;  // connects only to the seed's vetted addresses
  std::shared_ptr<LatencyWindow> latency = new_u64_queue();
  std::shared_ptr<const std::vector<Hash32>> cv_layer;  // one value per chunk
  std::shared_ptr<PositionalFile> destination;
  WebSeedClock clock;

  std::mutex failure_mu;
  std::optional<SeedFailure> first_failure;  // the earliest
  std::mutex io_mu;
  std::optional<Error> io_failure;  // the latest write-step failure

  std::atomic<std::uint32_t> pulled{0};
  std::atomic<std::uint32_t> seed_trouble{0};  // troubled ranges in a row across the seed
  std::uint32_t trouble_limit = 16;
};

// Keeps `failure` only when no failure was recorded before; always raises the stop flag.
void keep_first_webseed_error(PullContext& pull, SeedFailure failure);

// "bytes={first}-{last}" of a chunk (the last byte inclusive).
std::string range_header_value(std::uint64_t offset, std::uint64_t length);

// "web-seed write chunk {i}: {error}" or "web-seed journal mark {i}: {error}".
Result<void> write_web_seed_chunk(std::uint64_t index, std::span<const std::uint8_t> bytes, std::uint64_t chunk_size,
                                  const PositionalFile& partial, ResumeJournal& journal);

// One worker; the pull runs several on the same context and waits for all of them.
boost::asio::awaitable<void> web_seed_worker(std::shared_ptr<PullContext> pull);

}  // namespace quarn
