#pragma once
// The session statistics report a client sends in "stats" (route reached, bytes moved, the outcome
// of each route attempt) and the bound every holder of route attempts applies before keeping them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quarn {

// One route attempt.
struct RungOutcome {
  std::string rung;  // "ice", "https", "https-relay", "relay"
  std::uint64_t ms = 0;
  std::string err;  // wire error kind name of a failed attempt; empty on success
  friend bool operator==(const RungOutcome&, const RungOutcome&) = default;
};

struct Stats {
  std::string transport;  // route label
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  std::vector<RungOutcome> rungs;
  friend bool operator==(const Stats&, const Stats&) = default;
};

inline constexpr std::size_t MAX_REPORTED_RUNGS = 8;
inline constexpr std::size_t MAX_RUNG_TEXT = 24;

// bytes always; transport, files and rungs only when set; each outcome's members only when set, so
// an outcome with nothing to say is {}.
json::Value to_value(const Stats& stats);
json::Value to_value(const RungOutcome& outcome);

// The hub's readers: every member optional, unknown keys ignored, array forms accepted.
json::JsonResult<Stats> read_stats(const json::Value& payload);
json::JsonResult<RungOutcome> read_rung_outcome(const json::Value& v);

// The first 8 outcomes, with rung and err cut to 24 bytes on a character boundary and ms capped at
// 4294967295.
std::vector<RungOutcome> clamp_rungs(std::vector<RungOutcome> rungs);

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace quarn
