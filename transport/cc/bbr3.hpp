#pragma once
// A compact model-based congestion controller after BBR version 3: it estimates the bottleneck
// bandwidth (largest sample of this and the previous ProbeBW cycle) and the minimum RTT, keeps a
// window of a state-dependent multiple of their product, bounds what is in flight after lossy
// rounds (inflight_hi), and walks Startup, Drain, the four ProbeBW phases and ProbeRTT.
//
// Every operation is constant time and allocation-free except clone and as_any.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "transport/cc/congestion.hpp"

namespace quarn::cc {

enum class Bbr3State : std::uint8_t {
  Startup = 0,
  Drain = 1,
  ProbeBwDown = 2,
  ProbeBwCruise = 3,
  ProbeBwRefill = 4,
  ProbeBwUp = 5,
  ProbeRtt = 6,
};

// The factor applied to the bandwidth-delay product in each state.
double bbr3_gain(Bbr3State state);

inline constexpr std::uint64_t BBR3_INITIAL_WINDOW = 38'400;  // 32 packets of 1200 bytes

// Float to unsigned 64-bit: negative and NaN give 0, anything too large the maximum.
std::uint64_t saturating_u64(double value);

// More than 2 % of the round's bytes were lost (and something was acknowledged).
bool bbr3_too_lossy(std::uint64_t acked, std::uint64_t lost);

class Bbr3Controller final : public CongestionController {
 public:
  Bbr3Controller(Instant now, std::uint16_t mtu);

  void on_sent(Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) override;
  void on_ack(Instant now, Instant sent, std::uint64_t bytes, bool app_limited, const RttEstimate& rtt) override;
  void on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                   std::optional<std::uint64_t> largest_packet_num_acked) override;
  void on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion,
                           std::uint64_t lost_bytes) override;
  void on_mtu_update(std::uint16_t new_mtu) override;
  std::uint64_t window() const override;
  CcMetrics metrics() const override;
  std::unique_ptr<CongestionController> clone() const override;
  std::uint64_t initial_window() const override { return BBR3_INITIAL_WINDOW; }
  std::any as_any() override { return this; }

  // The model, for diagnostics and tests.
  Bbr3State state() const { return state_; }
  std::uint64_t max_bandwidth() const { return std::max(max_bw_[0], max_bw_[1]); }
  std::optional<std::uint64_t> bdp() const;
  std::optional<std::uint64_t> inflight_hi() const { return inflight_hi_; }
  std::optional<Duration> min_rtt() const { return min_rtt_; }
  std::uint64_t cwnd() const { return cwnd_; }
  std::uint64_t min_window() const { return 4 * mtu_; }

 private:
  void enter_probe_bw_down(Instant now);

  std::optional<std::uint64_t> inflight_hi_;
  std::optional<Duration> min_rtt_;
  std::optional<Instant> min_rtt_stamp_;
  std::optional<Instant> probe_rtt_done_;
  std::optional<Instant> last_sent_at_;
  std::optional<Instant> prev_sent_at_;
  std::optional<Instant> last_ack_at_;
  std::optional<Instant> prev_ack_at_;
  std::optional<Instant> next_probe_at_;
  std::uint64_t mtu_;
  std::array<std::uint64_t, 2> max_bw_{0, 0};  // previous and current cycle, bytes per second
  std::uint64_t round_end_pn_ = 0;
  std::uint64_t last_sent_pn_ = 0;
  std::uint64_t sent_total_ = 0;
  std::uint64_t prev_sent_total_ = 0;
  std::uint64_t acked_in_round_ = 0;
  std::uint64_t lost_in_round_ = 0;
  std::uint64_t full_bw_ = 0;
  std::uint64_t cwnd_ = BBR3_INITIAL_WINDOW;
  std::uint32_t full_bw_count_ = 0;
  std::uint32_t up_rounds_ = 0;
  bool loss_in_round_ = false;
  Bbr3State state_ = Bbr3State::Startup;
};

class Bbr3Factory final : public ControllerFactory {
 public:
  std::unique_ptr<CongestionController> build(Instant now, std::uint16_t current_mtu) const override;
};

}  // namespace quarn::cc
