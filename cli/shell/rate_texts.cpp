/*
 * Formats byte rates and the age of a stored speed test. Both functions read the app's clock: the
 * monotonic one for elapsed time, Unix time for the age of a record.
 */
#include "cli/shell/rate_texts.hpp"

#include <fmt/core.h>

#include "cli/shell/progress_line.hpp"
#include "core/clock.hpp"
#include "core/display_text.hpp"

namespace quarn::cli {

namespace {

std::string rate_text(double bps) { return format_size(saturating_u64(bps)) + "/s"; }

}  // namespace

std::string rate_suffix(std::uint64_t bytes, std::chrono::steady_clock::time_point started) {
  const double elapsed = std::chrono::duration<double>(app_clock().mono_now() - started).count();
  // Keeps a zero or tiny interval out of the division below, where it would give an absurd rate.
  if (bytes == 0 || elapsed <= 0.05) return {};
  return fmt::format(" · {}/s", format_size(saturating_u64(static_cast<double>(bytes) / elapsed)));
}

std::string speedtest_record_summary(const quarn::cloud::SpeedtestRecord& r) {
  std::string when;
  // No stamp, or one from before 1970, says nothing about when.
  if (r.at <= 0) {
    when = "earlier";
  } else {
    const std::int64_t diff = static_cast<std::int64_t>(unix_now_seconds()) - r.at;
    // A stamp in the future gives a negative difference and also reads "just now". Units round
    // down: 7199 s is "1 h ago".
    if (diff < 3600) {
      when = "just now";
    } else if (diff < 86400) {
      when = fmt::format("{} h ago", diff / 3600);
    } else {
      when = fmt::format("{} day(s) ago", diff / 86400);
    }
  }
  const std::string quic = r.quic_up_bps ? rate_text(*r.quic_up_bps) : std::string("not measured");
  // A stored parallel count of 0 is shown as 1×.
  return fmt::format("measured {} over {}: 1× {}, {}× {}, QUIC {}", when, r.protocol.value_or("HTTPS"),
                     rate_text(r.single_up_bps), r.parallel == 0 ? 1u : r.parallel, rate_text(r.parallel_up_bps), quic);
}

}  // namespace quarn::cli
