#pragma once
// Progress lines of transfers that report counts through a callback rather than a progress meter
// (storage-integration transfers), with the average rate and remaining time. A line redraws only
// when the whole percent changes or the transfer is complete.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn::cli {

class LineReporter {
 public:
  LineReporter(std::string label, bool show_eta);

  // Draws on standard error when due; gives the text it wrote.
  std::optional<std::string> update(std::uint64_t done, std::uint64_t total);

  const std::string& label() const { return label_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  std::string label_;
  bool show_eta_;
  std::chrono::steady_clock::time_point started_;  // on the app clock
  std::optional<std::uint64_t> last_percent_;
};

LineReporter storage_progress_new(std::string label);
std::optional<std::string> storage_progress_update(LineReporter& reporter, std::uint64_t done, std::uint64_t total);

}  // namespace quarn::cli
