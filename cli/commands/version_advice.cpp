/*
 * Compares the client's version with the minimum in the hub's last limits and words the advice.
 * version_advice only builds the line; print_version_advice_once feeds it the limits and lets one
 * line through per process.
 */
#include "cli/commands/version_advice.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/display_text.hpp"
#include "core/version.hpp"

namespace quarn::cli {
namespace {

// "1.2.3", "1.2" or "1.2.3-beta": the numbers before any suffix; at least major and minor.
std::optional<std::array<std::uint64_t, 3>> read_version(std::string_view text) {
  // Starts at zeros, so "1.2" compares as 1.2.0.
  std::array<std::uint64_t, 3> parts{};
  std::size_t n = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (n < parts.size()) {
    auto [next, ec] = std::from_chars(p, end, parts[n]);
    // Stops where no number can be read or one overflows; "1.x" leaves n at 1 and is refused
    // below.
    if (ec != std::errc{}) break;
    ++n;
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  if (n < 2) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::string> version_advice(const Limits& limits, std::string_view own_version) {
  const auto minimum = read_version(limits.min_app);
  const auto own = read_version(own_version);
  // Arrays compare number by number from the left, so 1.9.5 is below 1.10.0. Suffixes play no
  // part: 1.2.3-beta equals 1.2.3.
  if (!minimum || !own || !(*own < *minimum)) return std::nullopt;
  if (!limits.notice.empty()) return escape_unsafe_chars(limits.notice);
  std::string line = fmt::format("this version ({}) is below the hub's minimum ({})", own_version,
                                 escape_unsafe_chars(limits.min_app));
  if (!limits.hard_after.empty()) line += fmt::format("; it is let in until {}", escape_unsafe_chars(limits.hard_after));
  if (!limits.update_url.empty()) line += fmt::format("; update from {}", escape_unsafe_chars(limits.update_url));
  return line;
}

void print_version_advice_once() {
  static std::atomic<bool> shown{false};
  const auto limits = last_limits();
  if (!limits) return;
  const auto advice = version_advice(*limits, APP_VERSION);
  // The flag is set only once there is advice, so calls without any do not use up the one showing.
  if (!advice || shown.exchange(true)) return;
  write_stderr(fmt::format("note: {}\n", *advice));
}

}  // namespace quarn::cli
