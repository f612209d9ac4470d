/*
 * Draws a progress line from bare counts, taking the average rate since the reporter was
 * constructed. Each update may redraw the line in place and remembers the percent it drew.
 */
#include "cli/shell/reporters.hpp"

#include <algorithm>
#include <limits>

#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "core/clock.hpp"

namespace quarn::cli {

LineReporter::LineReporter(std::string label, bool show_eta)
    : label_(std::move(label)), show_eta_(show_eta), started_(app_clock().mono_now()) {}

std::optional<std::string> LineReporter::update(std::uint64_t done, std::uint64_t total) {
  const std::uint64_t percent = total == 0 ? 0 : done * 100 / total;
  // A finished transfer is redrawn even at an unchanged percent, so the last line shows the final
  // counts.
  if (done != total && last_percent_ == percent) return std::nullopt;
  last_percent_ = percent;
  const double elapsed =
      std::max(std::chrono::duration<double>(app_clock().mono_now() - started_).count(), 0.000001);
  const double rate = static_cast<double>(done) / elapsed;
  std::optional<double> eta;
  if (show_eta_) {
    // Checking done against total keeps the unsigned subtraction from wrapping; infinity shows as
    // "ETA —".
    eta = (rate > 1.0 && done <= total) ? static_cast<double>(total - done) / rate
                                        : std::numeric_limits<double>::infinity();
  }
  // Appended, not joined with operator+: g++ 12 warns falsely (-Wrestrict) on the joined form.
  std::string text = "\r";
  text += format_progress_line(label_, rate, eta, done, total);
  // Trailing spaces cover what a slightly longer earlier line left behind.
  text += "     ";
  write_stderr(text);
  return text;
}

LineReporter storage_progress_new(std::string label) { return LineReporter(std::move(label), true); }

std::optional<std::string> storage_progress_update(LineReporter& reporter, std::uint64_t done, std::uint64_t total) {
  return reporter.update(done, total);
}

}  // namespace quarn::cli
