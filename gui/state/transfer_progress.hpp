#pragma once
// The (done, total) counts of a running transfer, written by its task and read by its row.

#include <cstdint>
#include <mutex>
#include <variant>

#include "core/jobs/job_events.hpp"

namespace quarn::gui {

// The counters one running transfer shares with its task: bytes for uploads and downloads, items
// for jobs; `total` 0 while unknown. Both are written and read under one lock, so a reader never
// pairs one write's `done` with another's `total`.
class TransferProgress {
 public:
  struct Counts {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  void store(std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(mu_);
    counts_ = {done, total};
  }
  Counts read() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  // A job's progress event stores its byte counts; other events change nothing.
  void apply(const jobs::JobEvent& event) {
    if (const auto* p = std::get_if<jobs::Progress>(&event)) store(p->done_bytes, p->total_bytes);
  }

 private:
  mutable std::mutex mu_;
  Counts counts_;
};

}  // namespace quarn::gui
