#pragma once
// The congestion-controller interface a QUIC stack drives: it reports packets sent, acknowledged and
// lost, the end of each batch of acknowledgements and MTU changes, and asks for the window. One
// controller belongs to one connection and is called from that connection's processing only, one
// call at a time, so implementations keep no locks.
//
// ngtcp2 0.12 has no hook for a controller of our own; the module stands alone and is driven by
// synthetic events in the tests and benchmarks.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quarn::cc {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// What a controller reads of the connection's RTT estimator.
struct RttEstimate {
  Duration min_rtt{0};
  Duration smoothed_rtt{0};
  Duration latest_rtt{0};
};

struct CcMetrics {
  std::uint64_t congestion_window = 0;
  std::optional<std::uint64_t> ssthresh;
  std::optional<std::uint64_t> pacing_rate;  // bits per second
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // 1: a packet numbered `last_packet_number` carrying `bytes` left at `now`.
  virtual void on_sent(Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) = 0;
  // 2: a packet sent at `sent` with `bytes` was acknowledged.
  virtual void on_ack(Instant now, Instant sent, std::uint64_t bytes, bool app_limited, const RttEstimate& rtt) = 0;
  // 3: the batch of acknowledgements in one ACK frame has been processed.
  virtual void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                           std::optional<std::uint64_t> largest_packet_num_acked) = 0;
  // 4: packets sent at or before `sent` were declared lost.
  virtual void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion,
                                   std::uint64_t lost_bytes) = 0;
  // 5
  virtual void on_mtu_update(std::uint16_t new_mtu) = 0;
  // 6: bytes the connection may have in flight.
  virtual std::uint64_t window() const = 0;
  // 7
  virtual CcMetrics metrics() const = 0;
  // 8: an independent copy of the whole state.
  virtual std::unique_ptr<CongestionController> clone() const = 0;
  // 9
  virtual std::uint64_t initial_window() const = 0;
  // 10: a pointer to the concrete controller, for std::any_cast by a caller that knows the type.
  virtual std::any as_any() = 0;
};

// Makes one controller per connection when the connection starts.
class ControllerFactory {
 public:
  virtual ~ControllerFactory() = default;
  virtual std::unique_ptr<CongestionController> build(Instant now, std::uint16_t current_mtu) const = 0;
};

}  // namespace quarn::cc
