/*
 * Turns reports of sent, acknowledged and lost packets into a bound on bytes in flight. on_sent
 * records the send times and totals that on_ack turns into a bandwidth sample; on_ack then moves
 * the window toward gain times bandwidth times minimum RTT and may enter ProbeRtt. on_end_acks
 * acts once per round trip, adjusting inflight_hi_ for loss and taking the other state steps,
 * except that persistent congestion returns to Startup at once. window() combines the results, so
 * neither cwnd_ nor inflight_hi_ is the final limit alone.
 */
#include "transport/cc/bbr3.hpp"

#include <cmath>

namespace quarn::cc {

namespace {

// Also stands for "no limit": an unknown send rate in on_ack and an unset inflight_hi_ in
// window().
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr Duration PROBE_RTT_INTERVAL = std::chrono::seconds(5);
constexpr Duration PROBE_RTT_MIN_DURATION = std::chrono::milliseconds(200);
constexpr Duration PROBE_BW_CRUISE_TIME = std::chrono::milliseconds(2500);
constexpr std::uint32_t STARTUP_FLAT_ROUNDS = 3;
constexpr std::uint32_t PROBE_UP_ROUNDS = 4;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > U64_MAX - a ? U64_MAX : a + b; }
// k must not be zero, since it is the divisor of the overflow check.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t k) { return a > U64_MAX / k ? U64_MAX : a * k; }

}  // namespace

double bbr3_gain(Bbr3State state) {
  switch (state) {
    case Bbr3State::Startup: return 2.77;
    case Bbr3State::Drain: return 1.0;
    case Bbr3State::ProbeBwDown: return 0.9;
    case Bbr3State::ProbeBwCruise: return 1.0;
    case Bbr3State::ProbeBwRefill: return 1.0;
    case Bbr3State::ProbeBwUp: return 1.25;
    case Bbr3State::ProbeRtt: return 0.5;
  }
  return 1.0;
}

// The range checks come first because casting an out-of-range double to an integer is undefined in
// C++. Fractions are cut off.
std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (value >= 18446744073709551616.0) return U64_MAX;
  return static_cast<std::uint64_t>(value);
}

// The limit itself still passes: 98,000 acknowledged and 2,000 lost is exactly 2 % and gives
// false, one more lost byte gives true.
bool bbr3_too_lossy(std::uint64_t acked, std::uint64_t lost) {
  if (acked == 0) return false;
  const double total = static_cast<double>(acked) + static_cast<double>(lost);
  return static_cast<double>(lost) / total > 0.02;
}

Bbr3Controller::Bbr3Controller(Instant now, std::uint16_t mtu) : mtu_(mtu) { (void)now; }

// Bytes per second times seconds: 1,250,000 B/s at 40 ms gives 50,000 bytes. Empty until both a
// bandwidth sample and an RTT exist, so callers need a fallback.
std::optional<std::uint64_t> Bbr3Controller::bdp() const {
  const std::uint64_t bw = max_bandwidth();
  if (!min_rtt_ || bw == 0) return std::nullopt;
  return saturating_u64(static_cast<double>(bw) * seconds(*min_rtt_));
}

void Bbr3Controller::on_sent(Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) {
  last_sent_pn_ = last_packet_number;
  prev_sent_total_ = sent_total_;
  sent_total_ = saturating_add(sent_total_, bytes);
  prev_sent_at_ = last_sent_at_;
  last_sent_at_ = now;
}

void Bbr3Controller::on_ack(Instant now, Instant sent, std::uint64_t bytes, bool app_limited,
                            const RttEstimate& rtt) {
  (void)sent;
  acked_in_round_ = saturating_add(acked_in_round_, bytes);
  prev_ack_at_ = last_ack_at_;
  last_ack_at_ = now;

  // Bandwidth sample: the last packet over the gap before it, capped by the acknowledgement rate.
  if (prev_sent_at_) {
    // Stays at the maximum when two sends share a timestamp, which leaves the acknowledgement rate
    // to decide.
    std::uint64_t send_rate = U64_MAX;
    if (last_sent_at_ && *last_sent_at_ > *prev_sent_at_) {
      const double gap = seconds(*last_sent_at_ - *prev_sent_at_);
      send_rate = saturating_u64(static_cast<double>(sent_total_ - prev_sent_total_) / gap);
    }
    // Zero discards the sample: a first acknowledgement, or one at the same instant as the last,
    // has no gap to divide by.
    std::uint64_t ack_rate = 0;
    if (prev_ack_at_ && *prev_ack_at_ < now) {
      ack_rate = saturating_u64(static_cast<double>(bytes) / seconds(now - *prev_ack_at_));
    }
    const std::uint64_t sample = std::min(send_rate, ack_rate);
    // App-limited samples are dropped because they measure how fast the application wrote, not
    // what the path can carry.
    if (!app_limited && sample != 0 && sample != U64_MAX) max_bw_[1] = std::max(max_bw_[1], sample);
  }

  const auto model = bdp();
  const double base = model ? static_cast<double>(*model) : static_cast<double>(BBR3_INITIAL_WINDOW);
  const std::uint64_t target = std::max(saturating_u64(bbr3_gain(state_) * base), min_window());
  // Growth is limited to the bytes just acknowledged, while a lower target applies at once. In
  // Startup without a model the target is 2.77 * 38,400 = 106,368, but a 1,200-byte
  // acknowledgement moves 38,400 only to 39,600.
  cwnd_ = target >= cwnd_ ? std::min(target, saturating_add(cwnd_, bytes)) : target;

  if (!min_rtt_ || rtt.min_rtt < *min_rtt_) {
    min_rtt_ = rtt.min_rtt;
    min_rtt_stamp_ = now;
  }

  if (state_ != Bbr3State::ProbeRtt && min_rtt_stamp_) {
    const Duration since = now > *min_rtt_stamp_ ? now - *min_rtt_stamp_ : Duration::zero();
    if (since > PROBE_RTT_INTERVAL) {
      state_ = Bbr3State::ProbeRtt;
      probe_rtt_done_ = now + std::max(min_rtt_.value_or(Duration::zero()), PROBE_RTT_MIN_DURATION);
    }
  }
}

void Bbr3Controller::enter_probe_bw_down(Instant now) {
  state_ = Bbr3State::ProbeBwDown;
  next_probe_at_ = now + PROBE_BW_CRUISE_TIME;
  // Shifts the bandwidth filter by one cycle: {5, 8} becomes {8, 0}. The old maximum keeps the
  // model alive until new samples arrive, and an outdated peak is gone after two shifts.
  max_bw_[0] = max_bw_[1];
  max_bw_[1] = 0;
}

void Bbr3Controller::on_end_acks(Instant now, std::uint64_t in_flight, bool app_limited,
                                 std::optional<std::uint64_t> largest_packet_num_acked) {
  (void)app_limited;
  // A round ends when a packet numbered at or past the last one sent at the previous round's end
  // is acknowledged. Until then the byte counts keep adding up.
  if (!largest_packet_num_acked || *largest_packet_num_acked < round_end_pn_) return;

  const auto model = bdp();
  if (loss_in_round_) {
    const std::uint64_t base = inflight_hi_ ? *inflight_hi_ : model ? saturating_mul(*model, 2) : 8 * mtu_;
    // With a product of 100,000 and no bound yet, the first lossy round gives 0.7 * 200,000 =
    // 140,000. The next gives 98,000, which is raised to 100,000 so that loss cannot push the
    // bound below the model.
    inflight_hi_ = std::max({saturating_u64(0.7 * static_cast<double>(base)), model.value_or(min_window()),
                             min_window()});
  }
  const bool too_lossy = bbr3_too_lossy(acked_in_round_, lost_in_round_);

  switch (state_) {
    case Bbr3State::Startup: {
      const std::uint64_t bw = max_bandwidth();
      // Growth must exceed 25 %: from 1,000,000, a rate of 1,250,000 still counts as flat. Any
      // growing round restarts the count.
      if (bw > saturating_add(full_bw_, full_bw_ / 4)) {
        full_bw_ = bw;
        full_bw_count_ = 0;
      } else if (++full_bw_count_ >= STARTUP_FLAT_ROUNDS) {
        state_ = Bbr3State::Drain;
      }
      if (too_lossy && bw > 0 && min_rtt_) state_ = Bbr3State::Drain;
      break;
    }
    case Bbr3State::Drain:
      if (model && in_flight <= *model) enter_probe_bw_down(now);
      break;
    case Bbr3State::ProbeBwDown:
      // Matches the ProbeBwDown gain in bbr3_gain; change both together, or the window may hold
      // more than this threshold lets through.
      if (model && in_flight <= saturating_u64(0.9 * static_cast<double>(*model))) state_ = Bbr3State::ProbeBwCruise;
      break;
    case Bbr3State::ProbeBwCruise:
      if (next_probe_at_ && now >= *next_probe_at_) {
        state_ = Bbr3State::ProbeBwRefill;
        up_rounds_ = 0;
      }
      break;
    case Bbr3State::ProbeBwRefill:
      state_ = Bbr3State::ProbeBwUp;
      up_rounds_ = 0;
      break;
    case Bbr3State::ProbeBwUp:
      if (++up_rounds_ >= PROBE_UP_ROUNDS || too_lossy) {
        if (!too_lossy && model && inflight_hi_) {
          // A probe without heavy loss can only raise an existing bound, never lower it or create
          // one.
          inflight_hi_ = std::max(*inflight_hi_, saturating_u64(1.25 * static_cast<double>(*model)));
        }
        enter_probe_bw_down(now);
      }
      break;
    case Bbr3State::ProbeRtt:
      if (probe_rtt_done_ && now >= *probe_rtt_done_) {
        probe_rtt_done_.reset();
        // Restarts the interval; otherwise the next acknowledgement would find the stamp still too
        // old and enter ProbeRtt again.
        min_rtt_stamp_ = now;
        enter_probe_bw_down(now);
      }
      break;
  }

  loss_in_round_ = false;
  acked_in_round_ = 0;
  lost_in_round_ = 0;
  round_end_pn_ = last_sent_pn_;
}

void Bbr3Controller::on_congestion_event(Instant now, Instant sent, bool is_persistent_congestion,
                                         std::uint64_t lost_bytes) {
  (void)now;
  (void)sent;
  lost_in_round_ = saturating_add(lost_in_round_, lost_bytes);
  loss_in_round_ = true;
  // An ordinary loss acts through inflight_hi at the round's end; only persistent congestion
  // starts over.
  if (is_persistent_congestion) {
    // Bandwidth samples and the minimum RTT are kept, so the window regrows from four packets
    // toward a target from the existing model.
    cwnd_ = min_window();
    inflight_hi_.reset();
    full_bw_ = 0;
    full_bw_count_ = 0;
    state_ = Bbr3State::Startup;
  }
}

void Bbr3Controller::on_mtu_update(std::uint16_t new_mtu) { mtu_ = new_mtu; }

std::uint64_t Bbr3Controller::window() const {
  // The floor is applied last, so it also holds after an MTU increase that cwnd_ has not yet
  // caught up with.
  return std::max(std::min(cwnd_, inflight_hi_.value_or(U64_MAX)), min_window());
}

CcMetrics Bbr3Controller::metrics() const {
  // inflight_hi_ is reported as ssthresh, and the factor 8 turns bytes per second into bits.
  return CcMetrics{window(), inflight_hi_, saturating_mul(max_bandwidth(), 8)};
}

std::unique_ptr<CongestionController> Bbr3Controller::clone() const { return std::make_unique<Bbr3Controller>(*this); }

std::unique_ptr<CongestionController> Bbr3Factory::build(Instant now, std::uint16_t current_mtu) const {
  return std::make_unique<Bbr3Controller>(now, current_mtu);
}

}  // namespace quarn::cc
