#pragma once
// Lanes of the TLS-over-TCP dialer: the local interfaces a multi-interface transfer spreads its
// stream connections over, chosen round robin with optional extra turns for lane 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "transport/udp_socket.hpp"

namespace quarn {

// The record's label, else its IP address as text ("192.168.1.20", "fe80::1").
std::string lane_label(const LocalInterface& lane);

// QUARN_LANE0_BOOST read once per process: 0..8 extra turns for lane 0 per round.
std::uint32_t lane0_boost();
// The reader behind it: unsigned 32-bit decimal with at most one leading "+" and nothing else (no
// spaces); unset, unusable or above 8 gives 0.
std::uint32_t parse_lane0_boost(std::optional<std::string_view> value);

// The lane for round-robin position `counter` among `lanes` lanes with `boost` extra turns for
// lane 0: k = counter mod (lanes + boost); lane 0 when k < boost, else k - boost.
std::size_t lane_for_counter(std::uint32_t counter, std::size_t lanes, std::uint32_t boost);

// The next lane of a dialer (its lane list, its shared round-robin counter, its relay flag): nothing
// in relay mode or without lanes; otherwise one atomic step of the counter.
std::optional<std::pair<std::size_t, LocalInterface>> choose_lane(std::span<const LocalInterface> lanes,
                                                                  std::atomic<std::uint32_t>& next_lane,
                                                                  bool via_relay);
std::optional<std::pair<std::size_t, LocalInterface>> choose_lane(std::span<const LocalInterface> lanes,
                                                                  std::atomic<std::uint32_t>& next_lane,
                                                                  bool via_relay, std::uint32_t boost);

// The first lane whose label equals `label`; 0 when none does or there is no label.
std::size_t lane_index_of(std::span<const LocalInterface> lanes, const std::optional<std::string>& label);

}  // namespace quarn
