#include "transport/https/lanes.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "core/env.hpp"

namespace quarn {

std::string lane_label(const LocalInterface& lane) {
  return lane.label ? *lane.label : lane.address.ip_string();
}

std::uint32_t parse_lane0_boost(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return 0;
  std::string_view t = *value;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return 0;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n > 8) return 0;
  return n;
}

std::uint32_t lane0_boost() {
  static const std::uint32_t boost = [] {
    return parse_lane0_boost(env_value("QUARN_LANE0_BOOST"));
  }();
  return boost;
}

std::size_t lane_for_counter(std::uint32_t counter, std::size_t lanes, std::uint32_t boost) {
  const std::uint64_t k = counter % (static_cast<std::uint64_t>(lanes) + boost);
  return k < boost ? 0 : static_cast<std::size_t>(k - boost);
}

std::optional<std::pair<std::size_t, LocalInterface>> choose_lane(std::span<const LocalInterface> lanes,
                                                                  std::atomic<std::uint32_t>& next_lane,
                                                                  bool via_relay, std::uint32_t boost) {
  if (via_relay || lanes.empty()) return std::nullopt;
  const std::uint32_t c = next_lane.fetch_add(1, std::memory_order_relaxed);
  const std::size_t i = lane_for_counter(c, lanes.size(), boost);
  return std::pair{i, lanes[i]};
}

std::optional<std::pair<std::size_t, LocalInterface>> choose_lane(std::span<const LocalInterface> lanes,
                                                                  std::atomic<std::uint32_t>& next_lane,
                                                                  bool via_relay) {
  if (via_relay || lanes.empty()) return std::nullopt;
  return choose_lane(lanes, next_lane, via_relay, lane0_boost());
}

std::size_t lane_index_of(std::span<const LocalInterface> lanes, const std::optional<std::string>& label) {
  if (!label) return 0;
  for (std::size_t i = 0; i < lanes.size(); ++i)
    if (lane_label(lanes[i]) == *label) return i;
  return 0;
}

}  // namespace quarn
