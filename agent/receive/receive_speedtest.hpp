#pragma once
// The receiving side of the in-session speed test: take the sender's test streams (through the
// connection's one stream acceptor), read and discard what arrives, and store the throughput in the
// progress record: the peak rate over a short sliding window, or the average when the test was too
// short for one. Nothing here fails the transfer; a cancel stores nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent/loop/pacer.hpp"
#include "agent/report/progress.hpp"
#include "transport/data_conn.hpp"

namespace quarn {

inline constexpr std::uint64_t SPEED_TEST_RECV_MAX_STREAMS = 16;
inline constexpr std::chrono::seconds SPEED_TEST_ACCEPT_WAIT{10};
inline constexpr std::chrono::milliseconds SPEED_TEST_READ_WAIT{300};
inline constexpr std::chrono::milliseconds PEAK_SAMPLE_PERIOD{100};
inline constexpr std::size_t SPEED_TEST_READ_BUFFER = 262'144;

// The sampler's window: the 6 newest (instant, byte count) samples. A rate counts only over at
// least 0.4 s.
class PeakWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  void add(Instant at, std::uint64_t bytes);
  double peak() const { return peak_; }

 private:
  std::deque<std::pair<Instant, std::uint64_t>> samples_;
  double peak_ = 0.0;
};

// The stored result: the peak when there is one, else the average over `elapsed_secs`, else 0;
// saturated to the signed 64-bit range, not-a-number as 0.
std::int64_t speed_test_result(double peak, std::uint64_t total, double elapsed_secs);

// The reader of one test stream as a plain function: the reader hands it each event (a read that
// finished, a look at the record's cancel flag, its own cancellation) with the flag as it reads now.
struct DrainRead {
  IoResult<std::size_t> n;
};
struct DrainTick {};
struct DrainCancelled {};
using DrainEvent = std::variant<DrainRead, DrainTick, DrainCancelled>;

struct DrainState {
  bool reading = false;  // a read is in flight
  std::uint64_t total = 0;
};
struct DrainStep {
  std::uint64_t counted = 0;  // bytes this event adds to the counters
  bool read_next = false;
  bool done = false;
};
DrainStep drain_step(DrainState& state, const DrainEvent& event, bool cancel);

// Reads the stream to its end (or a read error), adding every read to its own total, `counter` and
// the record's done and transferred bytes; checks the record's cancel flag at least every 300 ms and
// ends once it or `stopped` (the run's stop, which a raised flag raises) is up. Gives its own total.
boost::asio::awaitable<std::uint64_t> drain_speedtest_stream(std::unique_ptr<DataRecvStream> stream,
                                                             std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                             std::shared_ptr<ProgressMeter> progress,
                                                             std::shared_ptr<std::atomic<bool>> stopped,
                                                             PaceClock& clock = system_pace_clock());

// Samples `counter` every 100 ms until `stop` is raised; gives the peak rate in bytes per second.
boost::asio::awaitable<double> sample_peak_rate(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                std::shared_ptr<std::atomic<bool>> stop,
                                                PaceClock& clock = system_pace_clock());

// Accepts up to `streams` test streams (1 for 0, at most 16), each within 10 s, measures them and
// stores the rate in the record's speed-test result unless cancelled; a cancelled phase still takes
// the rest of the streams, letting each go at once. The caller clears the record afterwards.
boost::asio::awaitable<void> drive_receive_phase(std::shared_ptr<const DataConn> conn, std::uint64_t size,
                                                 std::uint64_t streams, std::shared_ptr<ProgressMeter> progress);
boost::asio::awaitable<void> drive_receive_phase(std::shared_ptr<const DataConn> conn, std::uint64_t size,
                                                 std::uint64_t streams, std::shared_ptr<ProgressMeter> progress,
                                                 PaceClock& clock);

}  // namespace quarn
