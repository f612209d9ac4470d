#pragma once
// The progress printer of one transfer: a task that wakes every 200 ms and draws the progress line
// on standard error when it is a terminal, or writes `file` and `progress` events under --json.
// The transfer only counts; what one tick shows is a function of the counts, the instant and the
// terminal's width.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/jobs/progress_sampler.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "core/json.hpp"
#include "signal/message.hpp"

namespace quarn {
struct ProgressMeter;
}

namespace quarn::cli {

inline constexpr std::chrono::milliseconds PRINTER_TICK{200};
using quarn::VERDICT_MIN_BYTES;

// The command line's encoder of a job's progress events: the `progress` and `file` lines of --json,
// and the human progress line fitted to a terminal `width` columns wide.
json::Value progress_event_json(const jobs::Progress& progress);
json::Value file_event_json(const jobs::FileStarted& file);
std::string progress_event_text(std::string_view prefix, const jobs::Progress& progress, std::size_t width = 80);

// The printer's state and what one tick draws: the sampler's events, encoded; the task only adds
// the sleeping and the writing.
class ProgressPrinter {
 public:
  ProgressPrinter(std::shared_ptr<const ProgressMeter> meter, std::string prefix, Role role,
                  std::chrono::steady_clock::time_point start, bool json_mode);

  struct Output {
    std::vector<json::Value> events;  // JSON mode
    std::optional<std::string> text;  // human mode: the line fitted to `width`, without any control
  };
  Output tick(std::chrono::steady_clock::time_point now, std::size_t width = 80);
  // JSON mode: a `file` event for each file the meter started since the last call (tick makes it
  // first); nothing in human mode.
  std::vector<json::Value> file_events();

  double smoothed_rate() const { return sampler_.smoothed_rate(); }

 private:
  ProgressSampler sampler_;
  std::string prefix_;
  bool json_mode_;
};

struct PrinterState;
using PrinterHandle = std::shared_ptr<PrinterState>;

// Whether standard error is a terminal.
bool stderr_is_terminal();

// Starts the printer on the executor when standard error is a terminal or the output is JSON;
// otherwise starts nothing.
std::optional<PrinterHandle> spawn_progress_printer(const boost::asio::any_io_executor& executor, Output out,
                                                    std::shared_ptr<const ProgressMeter> meter, std::string prefix,
                                                    Role role);

// Stops the printer (it draws nothing after this returns), wipes its line when it drew one and gives
// standard error back. Without a handle it does nothing.
void stop_progress_printer(std::optional<PrinterHandle>& handle);

}  // namespace quarn::cli
