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

}  // namespace quarn::gui
