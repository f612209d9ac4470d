#pragma once
// Delivery of a frame to the other peer of a room, and the fault injection (loss, duplication,
// delay) the hub can apply to relayed data for testing clients against a bad path.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal-server/signalling/outbound.hpp"
#include "signal/message.hpp"

namespace quarn::hub {

struct HubState;

// Offers the frame to the queue of the peer seated in `role` of the room `code`, without waiting on
// that peer; no room, no peer, or a full or closed queue loses the frame silently.
boost::asio::awaitable<void> forward_to_peer(HubState& hub, const std::string& code, Role role, OutFrame frame);

struct ChaosSettings {
  double loss = 0.0;
  double dup = 0.0;
  std::uint64_t delay_ms = 0;
  // In force when any of the three is set.
  bool active() const { return loss > 0.0 || dup > 0.0 || delay_ms != 0; }
};

// What happens to one relayed frame: dropped, or `copies` copies after `delay_ms`.
struct ChaosPlan {
  bool drop = false;
  unsigned copies = 1;
  std::uint64_t delay_ms = 0;
  friend bool operator==(const ChaosPlan&, const ChaosPlan&) = default;
};

// One xorshift step (13, 7, 17) of a connection's random state; the new state is the output.
std::uint64_t chaos_next(std::uint64_t& state);
// A uniform sample in [0, 1) from one step.
double chaos_sample(std::uint64_t& state);
// The decision for one frame, drawing 0 to 3 steps: loss, then copies, then the delay's jitter
// (none below 8 ms; up to the smaller of delay / 8 and 5 ms above).
ChaosPlan plan_chaos(const ChaosSettings& settings, std::uint64_t& state);

// A fresh odd seed for a connection's random state from the process-wide SplitMix64 sequence.
std::uint64_t next_chaos_seed();

// Forwards as `forward_to_peer` does under the plan drawn from `state`: a delayed frame goes from
// a task of its own that looks the peer up only after the delay, and this returns at once.
boost::asio::awaitable<void> chaos_forward(std::shared_ptr<HubState> hub, std::string code, Role role, OutFrame frame,
                                           ChaosSettings settings, std::uint64_t& state);

}  // namespace quarn::hub
