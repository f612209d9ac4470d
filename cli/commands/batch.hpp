#pragma once
// The queue file of `quarn batch`: a JSON array of jobs, each a room code and the paths to offer
// to that room. Members other than `code` and `files` are ignored.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quarn::cli {

struct BatchJob {
  std::string code;
  std::vector<std::string> files;
};

// The jobs in file order, or the JSON reader's error ("missing field `code` at line 3 column 5").
json::JsonResult<std::vector<BatchJob>> parse_batch_queue(std::string_view text);

// Every job's code passes the room-code check and every job has files: nothing, or the first
// refusal ("job {n}: {why}", "job {n}: no files"), jobs numbered from 1.
std::expected<void, std::string> validate_batch_jobs(const std::vector<BatchJob>& jobs);

}  // namespace quarn::cli
