#pragma once
// The progress of a cloud upload or download, shared by the engine's tasks: each call overwrites the
// count the result reports, and a file of a folder reports past the files before it. It is shown as
// a transfer's is (the same printer): drawn in place on a terminal, `progress` events under --json,
// and nothing but whole lines otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "agent/report/progress.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/printer.hpp"

namespace quarn::cli::cloudcmd {

class TransferProgress : public std::enable_shared_from_this<TransferProgress> {
 public:
  // `role`: the side of the copy this machine is (Sender for an upload).
  TransferProgress(const boost::asio::any_io_executor& executor, Output out, std::string label, Role role)
      : meter_(std::make_shared<ProgressMeter>()), started_(std::chrono::steady_clock::now()) {
    // One "chunk", the whole copy: the printer shows a meter that has one.
    meter_->total_chunks.store(1);
    printer_ = spawn_progress_printer(executor, out, meter_, std::move(label), role);
  }
  ~TransferProgress() { stop(); }
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  void update(std::uint64_t done, std::uint64_t total) {
    meter_->total_bytes.store(total);
    meter_->done_bytes.store(done);
    meter_->done_chunks.store(total != 0 && done >= total ? 1 : 0);
  }

  // A whole line on standard error, above the progress line when one is drawn.
  void note(std::string_view line) { write_stderr(std::string(line) + "\n"); }

  // The callable one file's transfer reports to: `done_before` added to its count, and the
  // folder's total in place of the file's when one is given.
  std::shared_ptr<std::function<void(std::uint64_t, std::uint64_t)>> offset(
      std::uint64_t done_before, std::optional<std::uint64_t> folder_total) {
    return std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
        [self = shared_from_this(), done_before, folder_total](std::uint64_t done, std::uint64_t total) {
          self->update(done_before + done, folder_total.value_or(total));
        });
  }

  // Ends the progress line before the command's own last lines and events. Idempotent.
  void stop() {
    std::lock_guard lock(mutex_);
    stop_progress_printer(printer_);
  }

  std::uint64_t done() const { return meter_->done_bytes.load(); }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  std::shared_ptr<ProgressMeter> meter_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::optional<PrinterHandle> printer_;
};

// Stops the progress when the command's run ends, a failure's included: the tasks of the copy may
// hold it a little longer, and no progress may follow the error.
struct StopsProgress {
  std::shared_ptr<TransferProgress> progress;
  ~StopsProgress() { progress->stop(); }
};

}  // namespace quarn::cli::cloudcmd
