#pragma once
// `quarn batch`: the jobs of a queue file checked before any transfer, then sent in order.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/batch_queue.hpp"
#include "core/error.hpp"

namespace quarn::cli {

// Every job's code passes the room-code check and every job has files: nothing, or the first
// refusal ("job {n}: {why}", "job {n}: no files"), jobs numbered from 1.
Result<void> validate_batch_jobs(const std::vector<BatchJob>& jobs);

}  // namespace quarn::cli
