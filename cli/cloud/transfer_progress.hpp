#pragma once
// The progress line of a cloud upload or download, shared by the engine's tasks: each call
// overwrites the count the result reports, and a file of a folder reports past the files before it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/shell/output.hpp"
#include "cli/shell/reporters.hpp"

namespace quarn::cli::cloudcmd {

class TransferProgress : public std::enable_shared_from_this<TransferProgress> {
 public:
  explicit TransferProgress(std::string label) : progress_(new_cloud_progress(std::move(label))) {}

  void update(std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    if (cloud_progress_update(progress_, done, total)) drawn_ = true;
  }

  // A whole line on standard error, below the progress line drawn so far; the next update draws
  // that again under it.
  void note(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::string text = drawn_ ? "\n" : "";
    text += line;
    text += '\n';
    write_stderr(text);
    drawn_ = false;
  }

  // The callable one file's transfer reports to: `done_before` added to its count, and the
  // folder's total in place of the file's when one is given.
  std::shared_ptr<std::function<void(std::uint64_t, std::uint64_t)>> offset(
      std::uint64_t done_before, std::optional<std::uint64_t> folder_total) {
    return std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
        [self = shared_from_this(), done_before, folder_total](std::uint64_t done, std::uint64_t total) {
          self->update(done_before + done, folder_total.value_or(total));
        });
  }

  std::uint64_t done() const { return progress_.done->load(); }
  std::chrono::steady_clock::time_point started() const { return progress_.started; }

 private:
  std::mutex mutex_;
  CloudProgress progress_;
  bool drawn_ = false;  // a progress line is open on standard error
};

}  // namespace quarn::cli::cloudcmd
