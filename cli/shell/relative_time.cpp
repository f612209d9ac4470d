/*
 * Words the distance between two Unix times; the one-argument form reads the wall clock and hands
 * over to the other.
 */
#include "cli/shell/relative_time.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

namespace quarn::cli {

std::string format_relative_time(std::int64_t unix_secs, std::int64_t now) {
  if (unix_secs <= 0) return "—";
  // Wrapping subtraction: a timestamp far in the future must not overflow into the past.
  const auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(unix_secs));
  const char* suffix = diff >= 0 ? "ago" : "from now";
  // Negated as unsigned because the lowest signed value has no positive counterpart. A time 300 s
  // ahead gives diff -300, d 300 and "5m from now".
  const std::uint64_t d = diff >= 0 ? static_cast<std::uint64_t>(diff) : 0 - static_cast<std::uint64_t>(diff);
  if (d < 60) return fmt::format("{}s {}", d, suffix);
  if (d < 3600) return fmt::format("{}m {}", d / 60, suffix);
  if (d < 86400) return fmt::format("{}h {}", d / 3600, suffix);
  return fmt::format("{}d {}", d / 86400, suffix);
}

std::string format_relative_time(std::int64_t unix_secs) {
  if (unix_secs <= 0) return "—";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0.
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  return format_relative_time(unix_secs, now);
}

}  // namespace quarn::cli
